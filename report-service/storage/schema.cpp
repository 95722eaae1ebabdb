#include "storage/schema.h"

#include <string>

namespace reportsvc {
namespace {

const Migration kMigrations[] = {
    {1, "reports and their target summaries",
     "CREATE TABLE IF NOT EXISTS reports ("
     " id TEXT PRIMARY KEY,"
     " key_hash TEXT NOT NULL UNIQUE,"
     " token TEXT NOT NULL UNIQUE,"
     " document TEXT NOT NULL,"
     " client_address TEXT NOT NULL,"
     " created_ms INTEGER NOT NULL,"
     " updated_ms INTEGER NOT NULL);"
     "CREATE INDEX IF NOT EXISTS reports_created ON reports(created_ms);"
     "CREATE TABLE IF NOT EXISTS target_summaries ("
     " report_id TEXT NOT NULL,"
     " position INTEGER NOT NULL,"
     " created_ms INTEGER NOT NULL,"
     " host TEXT NOT NULL,"
     " port INTEGER NOT NULL,"
     " player TEXT NOT NULL,"
     " icmp_ok INTEGER NOT NULL,"
     " tcp_ok INTEGER NOT NULL,"
     " udp_ok INTEGER NOT NULL,"
     " end_ip TEXT NOT NULL,"
     " end_host TEXT NOT NULL,"
     " PRIMARY KEY (report_id, position));"
     "CREATE INDEX IF NOT EXISTS target_summaries_created ON target_summaries(created_ms);",
     R"(
CREATE TABLE IF NOT EXISTS reports (
  id             TEXT   PRIMARY KEY,
  token          TEXT   NOT NULL UNIQUE,
  key_hash       TEXT   NOT NULL UNIQUE,
  document       TEXT   NOT NULL,
  client_address TEXT   NOT NULL,
  created_ms     BIGINT NOT NULL,
  updated_ms     BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_created_ms ON reports (created_ms);
CREATE TABLE IF NOT EXISTS target_summaries (
  report_id  TEXT    NOT NULL,
  position   INTEGER NOT NULL,
  created_ms BIGINT  NOT NULL,
  host       TEXT    NOT NULL,
  port       BIGINT  NOT NULL,
  player     TEXT    NOT NULL,
  icmp_ok    BOOLEAN NOT NULL,
  tcp_ok     BOOLEAN NOT NULL,
  udp_ok     BOOLEAN NOT NULL,
  end_ip     TEXT    NOT NULL,
  end_host   TEXT    NOT NULL,
  PRIMARY KEY (report_id, position)
);
CREATE INDEX IF NOT EXISTS target_summaries_created_ms ON target_summaries (created_ms);
)"},
    {2,
     "who counts in incidents: checks that ran, the hops of each route, the network a report came "
     "from",
     "ALTER TABLE target_summaries ADD COLUMN icmp_ran INTEGER NOT NULL DEFAULT 1;"
     "ALTER TABLE target_summaries ADD COLUMN tcp_ran INTEGER NOT NULL DEFAULT 1;"
     "ALTER TABLE target_summaries ADD COLUMN udp_ran INTEGER NOT NULL DEFAULT 1;"
     "ALTER TABLE target_summaries ADD COLUMN route_hops TEXT NOT NULL DEFAULT '';"
     // Rows written before: the checker runs the port checks only after an
     // answered ICMP, and the player was the address the report claimed.
     "UPDATE target_summaries SET tcp_ran = 0 WHERE icmp_ok = 0 AND tcp_ok = 0;"
     "UPDATE target_summaries SET udp_ran = 0 WHERE icmp_ok = 0 AND udp_ok = 0;"
     "UPDATE target_summaries SET player = (SELECT client_address FROM reports"
     " WHERE reports.id = target_summaries.report_id)"
     " WHERE EXISTS (SELECT 1 FROM reports WHERE reports.id = target_summaries.report_id);"
     "CREATE INDEX target_summaries_target ON target_summaries(host, port, created_ms);"
     "ALTER TABLE reports ADD COLUMN client_network TEXT NOT NULL DEFAULT '';"
     "UPDATE reports SET client_network = substr(client_address, 1, instr(client_address, '.') +"
     " instr(substr(client_address, instr(client_address, '.') + 1), '.') - 1) || '.0.0/16'"
     " WHERE instr(client_address, '.') > 0 AND instr(client_address, ':') = 0;"
     "CREATE INDEX reports_client_address ON reports(client_address, created_ms);"
     "CREATE INDEX reports_client_network ON reports(client_network, created_ms);",
     R"(
ALTER TABLE target_summaries ADD COLUMN icmp_ran BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE target_summaries ADD COLUMN tcp_ran BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE target_summaries ADD COLUMN udp_ran BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE target_summaries ADD COLUMN route_hops TEXT NOT NULL DEFAULT '';
UPDATE target_summaries SET tcp_ran = FALSE WHERE NOT icmp_ok AND NOT tcp_ok;
UPDATE target_summaries SET udp_ran = FALSE WHERE NOT icmp_ok AND NOT udp_ok;
UPDATE target_summaries SET player = reports.client_address FROM reports
  WHERE reports.id = target_summaries.report_id;
CREATE INDEX target_summaries_target ON target_summaries (host, port, created_ms);
ALTER TABLE reports ADD COLUMN client_network TEXT NOT NULL DEFAULT '';
UPDATE reports SET client_network =
  split_part(client_address, '.', 1) || '.' || split_part(client_address, '.', 2) || '.0.0/16'
  WHERE position('.' in client_address) > 0 AND position(':' in client_address) = 0;
CREATE INDEX reports_client_address ON reports (client_address, created_ms);
CREATE INDEX reports_client_network ON reports (client_network, created_ms);
)"},
    {3,
     "a report's update in one call on PostgreSQL: the document a parameter, the statements "
     "planned once per connection, room on each page for a report's next version",
     // SQLite replaces reports in the service's own code.
     "",
     // Each statement of a volatile function takes a fresh snapshot once the
     // UPDATE holds the report's row lock, so of two racing updates the later
     // one sees, and trims, the summary rows the earlier one wrote. Only rows
     // past the new end are deleted, and of the rest only those that changed
     // are written: a pass's updates mostly repeat the rows already stored.
     // A report is rewritten about ten times in its first minutes: room left
     // on its page lets each new version stay there without new entries in
     // the table's six indexes (measured: 61% of updates so before, 97%
     // after; it holds for pages filled from now on).
     R"(
ALTER TABLE reports SET (fillfactor = 70);
CREATE FUNCTION replace_report(wanted_key_hash TEXT, new_document TEXT, now_ms BIGINT,
                               targets JSON) RETURNS BOOLEAN
LANGUAGE plpgsql VOLATILE AS $body$
DECLARE
  found_id TEXT;
  found_created_ms BIGINT;
  found_client_address TEXT;
BEGIN
  UPDATE reports SET document = new_document, updated_ms = now_ms
    WHERE key_hash = wanted_key_hash
    RETURNING id, created_ms, client_address
    INTO found_id, found_created_ms, found_client_address;
  IF NOT FOUND THEN
    RETURN FALSE;
  END IF;
  DELETE FROM target_summaries
    WHERE report_id = found_id AND position >= json_array_length(targets);
  INSERT INTO target_summaries AS stored (report_id, position, created_ms, host, port, player,
      icmp_ok, tcp_ok, udp_ok, end_ip, end_host, icmp_ran, tcp_ran, udp_ran, route_hops)
    SELECT found_id, v.position, found_created_ms, v.host, v.port,
           coalesce(v.player, found_client_address), v.icmp_ok, v.tcp_ok, v.udp_ok, v.end_ip,
           v.end_host, v.icmp_ran, v.tcp_ran, v.udp_ran, v.route_hops
      FROM json_to_recordset(targets) AS v (position INTEGER, host TEXT, port BIGINT,
           player TEXT, icmp_ok BOOLEAN, tcp_ok BOOLEAN, udp_ok BOOLEAN, end_ip TEXT,
           end_host TEXT, icmp_ran BOOLEAN, tcp_ran BOOLEAN, udp_ran BOOLEAN, route_hops TEXT)
    ON CONFLICT (report_id, position) DO UPDATE SET
      host = EXCLUDED.host, port = EXCLUDED.port, player = EXCLUDED.player,
      icmp_ok = EXCLUDED.icmp_ok, tcp_ok = EXCLUDED.tcp_ok, udp_ok = EXCLUDED.udp_ok,
      end_ip = EXCLUDED.end_ip, end_host = EXCLUDED.end_host, icmp_ran = EXCLUDED.icmp_ran,
      tcp_ran = EXCLUDED.tcp_ran, udp_ran = EXCLUDED.udp_ran, route_hops = EXCLUDED.route_hops
    WHERE (stored.host, stored.port, stored.player, stored.icmp_ok, stored.tcp_ok,
           stored.udp_ok, stored.end_ip, stored.end_host, stored.icmp_ran, stored.tcp_ran,
           stored.udp_ran, stored.route_hops)
          IS DISTINCT FROM
          (EXCLUDED.host, EXCLUDED.port, EXCLUDED.player, EXCLUDED.icmp_ok, EXCLUDED.tcp_ok,
           EXCLUDED.udp_ok, EXCLUDED.end_ip, EXCLUDED.end_host, EXCLUDED.icmp_ran,
           EXCLUDED.tcp_ran, EXCLUDED.udp_ran, EXCLUDED.route_hops);
  RETURN TRUE;
END
$body$;
)"},
    {4,
     "documents compressed on SQLite; on PostgreSQL, updates skip the summary rows that did not "
     "change",
     // Nothing to alter: from now on a document may be stored as a blob, its
     // compressed form (document_compression.h). The version alone keeps an
     // older service, which would read the blob as text, off this file.
     // SQLite compares the stored summary rows in the service's own code.
     "",
     // summary_digests holds, per row in position order, 32 hex digits of the
     // SHA-256 of the row as the service sent it; NULL when unknown. Under
     // the report's row lock the stored digests are those of the rows in the
     // table, so only the positions whose digest changed are read and written,
     // and an update that repeats its rows touches none (measured: the
     // server's CPU per such update 8% lower). The four-argument form stays
     // for instances not yet upgraded; what it writes leaves the digests
     // unknown, never stale.
     R"(
ALTER TABLE reports ADD COLUMN summary_digests TEXT;
CREATE OR REPLACE FUNCTION replace_report(wanted_key_hash TEXT, new_document TEXT, now_ms BIGINT,
                                          targets JSON) RETURNS BOOLEAN
LANGUAGE plpgsql VOLATILE AS $body$
BEGIN
  RETURN replace_report(wanted_key_hash, new_document, now_ms, targets, NULL);
END
$body$;
CREATE FUNCTION replace_report(wanted_key_hash TEXT, new_document TEXT, now_ms BIGINT,
                               targets JSON, new_digests TEXT) RETURNS BOOLEAN
LANGUAGE plpgsql VOLATILE AS $body$
DECLARE
  found_id TEXT;
  found_created_ms BIGINT;
  found_client_address TEXT;
  old_digests TEXT;
BEGIN
  -- Read without a lock, then written only if no other update came between;
  -- if one did, read again under the lock. Either way old_digests are those
  -- of the version this UPDATE replaced, so of the rows in the table now.
  SELECT summary_digests INTO old_digests FROM reports WHERE key_hash = wanted_key_hash;
  IF NOT FOUND THEN
    RETURN FALSE;
  END IF;
  UPDATE reports SET document = new_document, updated_ms = now_ms,
                     summary_digests = new_digests
    WHERE key_hash = wanted_key_hash AND summary_digests IS NOT DISTINCT FROM old_digests
    RETURNING id, created_ms, client_address
    INTO found_id, found_created_ms, found_client_address;
  IF NOT FOUND THEN
    WITH old AS MATERIALIZED (
      SELECT id, summary_digests FROM reports WHERE key_hash = wanted_key_hash
        FOR NO KEY UPDATE)
    UPDATE reports SET document = new_document, updated_ms = now_ms,
                       summary_digests = new_digests
      FROM old WHERE reports.id = old.id
      RETURNING reports.id, reports.created_ms, reports.client_address, old.summary_digests
      INTO found_id, found_created_ms, found_client_address, old_digests;
    IF NOT FOUND THEN
      RETURN FALSE;
    END IF;
  END IF;
  IF old_digests = new_digests THEN  -- not when either is unknown (NULL)
    RETURN TRUE;
  END IF;
  IF old_digests IS NULL OR new_digests IS NULL OR length(old_digests) > length(new_digests) THEN
    DELETE FROM target_summaries
      WHERE report_id = found_id AND position >= json_array_length(targets);
  END IF;
  INSERT INTO target_summaries AS stored (report_id, position, created_ms, host, port, player,
      icmp_ok, tcp_ok, udp_ok, end_ip, end_host, icmp_ran, tcp_ran, udp_ran, route_hops)
    SELECT found_id, v.position, found_created_ms, v.host, v.port,
           coalesce(v.player, found_client_address), v.icmp_ok, v.tcp_ok, v.udp_ok, v.end_ip,
           v.end_host, v.icmp_ran, v.tcp_ran, v.udp_ran, v.route_hops
      FROM json_to_recordset(targets) AS v (position INTEGER, host TEXT, port BIGINT,
           player TEXT, icmp_ok BOOLEAN, tcp_ok BOOLEAN, udp_ok BOOLEAN, end_ip TEXT,
           end_host TEXT, icmp_ran BOOLEAN, tcp_ran BOOLEAN, udp_ran BOOLEAN, route_hops TEXT)
      WHERE old_digests IS NULL OR new_digests IS NULL
         OR substr(old_digests, v.position * 32 + 1, 32)
            IS DISTINCT FROM substr(new_digests, v.position * 32 + 1, 32)
    ON CONFLICT (report_id, position) DO UPDATE SET
      host = EXCLUDED.host, port = EXCLUDED.port, player = EXCLUDED.player,
      icmp_ok = EXCLUDED.icmp_ok, tcp_ok = EXCLUDED.tcp_ok, udp_ok = EXCLUDED.udp_ok,
      end_ip = EXCLUDED.end_ip, end_host = EXCLUDED.end_host, icmp_ran = EXCLUDED.icmp_ran,
      tcp_ran = EXCLUDED.tcp_ran, udp_ran = EXCLUDED.udp_ran, route_hops = EXCLUDED.route_hops
    WHERE (stored.host, stored.port, stored.player, stored.icmp_ok, stored.tcp_ok,
           stored.udp_ok, stored.end_ip, stored.end_host, stored.icmp_ran, stored.tcp_ran,
           stored.udp_ran, stored.route_hops)
          IS DISTINCT FROM
          (EXCLUDED.host, EXCLUDED.port, EXCLUDED.player, EXCLUDED.icmp_ok, EXCLUDED.tcp_ok,
           EXCLUDED.udp_ok, EXCLUDED.end_ip, EXCLUDED.end_host, EXCLUDED.icmp_ran,
           EXCLUDED.tcp_ran, EXCLUDED.udp_ran, EXCLUDED.route_hops);
  RETURN TRUE;
END
$body$;
)"},
    {5, "documents compressed on PostgreSQL too",
     // Nothing on SQLite, which compresses since version 4.
     "",
     // The service sends a document compressed (document_compression.h) when
     // that is smaller, in document_lz4, with document NULL; exactly one of
     // the two is set. Kept in the row (STORAGE MAIN): the server neither
     // compresses the text again nor writes it to the TOAST table, the most
     // of what an update cost it (measured in pairs: the server's CPU per
     // update of the largest document 435-627 -> 322-444 us, 7-30% lower).
     // Rows written before keep their text. The five-argument form stays for
     // instances not yet upgraded and clears the compressed form; they fail
     // to read a compressed document (a NULL text) rather than misread it.
     // NOT VALID: the rows before all have their text, no need to scan them.
     // The summary rows come as JSON text, read as JSON only when one of them
     // is to be written.
     R"(
ALTER TABLE reports ADD COLUMN document_lz4 BYTEA;
ALTER TABLE reports ALTER COLUMN document_lz4 SET STORAGE MAIN;
-- A row past 2 KB has its columns tried for compression before it is
-- stored; on the service's already compressed document pglz spent a seventh
-- of the server's CPU per update to give up; LZ4 gives up at once. Only
-- where the server has LZ4 (PostgreSQL 14 and later, built with it).
DO $lz4$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_settings
             WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
    ALTER TABLE reports ALTER COLUMN document_lz4 SET COMPRESSION lz4;
  END IF;
END
$lz4$;
ALTER TABLE reports ALTER COLUMN document DROP NOT NULL;
ALTER TABLE reports ADD CONSTRAINT reports_one_document
  CHECK ((document IS NULL) <> (document_lz4 IS NULL)) NOT VALID;
CREATE OR REPLACE FUNCTION replace_report(wanted_key_hash TEXT, new_document TEXT, now_ms BIGINT,
                                          targets JSON, new_digests TEXT) RETURNS BOOLEAN
LANGUAGE plpgsql VOLATILE AS $body$
BEGIN
  RETURN replace_report(wanted_key_hash, new_document, NULL::BYTEA, now_ms, targets::TEXT,
                        new_digests);
END
$body$;
CREATE FUNCTION replace_report(wanted_key_hash TEXT, new_document TEXT, new_document_lz4 BYTEA,
                               now_ms BIGINT, targets TEXT, new_digests TEXT) RETURNS BOOLEAN
LANGUAGE plpgsql VOLATILE AS $body$
DECLARE
  found_id TEXT;
  found_created_ms BIGINT;
  found_client_address TEXT;
  old_digests TEXT;
  target_rows JSON;  -- the targets read as JSON, only once a row is to be written
BEGIN
  -- Read without a lock, then written only if no other update came between;
  -- if one did, read again under the lock. Either way old_digests are those
  -- of the version this UPDATE replaced, so of the rows in the table now.
  SELECT summary_digests INTO old_digests FROM reports WHERE key_hash = wanted_key_hash;
  IF NOT FOUND THEN
    RETURN FALSE;
  END IF;
  UPDATE reports SET document = new_document, document_lz4 = new_document_lz4,
                     updated_ms = now_ms,
                     summary_digests = new_digests
    WHERE key_hash = wanted_key_hash AND summary_digests IS NOT DISTINCT FROM old_digests
    RETURNING id, created_ms, client_address
    INTO found_id, found_created_ms, found_client_address;
  IF NOT FOUND THEN
    WITH old AS MATERIALIZED (
      SELECT id, summary_digests FROM reports WHERE key_hash = wanted_key_hash
        FOR NO KEY UPDATE)
    UPDATE reports SET document = new_document, document_lz4 = new_document_lz4,
                     updated_ms = now_ms,
                       summary_digests = new_digests
      FROM old WHERE reports.id = old.id
      RETURNING reports.id, reports.created_ms, reports.client_address, old.summary_digests
      INTO found_id, found_created_ms, found_client_address, old_digests;
    IF NOT FOUND THEN
      RETURN FALSE;
    END IF;
  END IF;
  IF old_digests = new_digests THEN  -- not when either is unknown (NULL)
    RETURN TRUE;
  END IF;
  target_rows := targets::JSON;
  IF old_digests IS NULL OR new_digests IS NULL OR length(old_digests) > length(new_digests) THEN
    DELETE FROM target_summaries
      WHERE report_id = found_id AND position >= json_array_length(target_rows);
  END IF;
  INSERT INTO target_summaries AS stored (report_id, position, created_ms, host, port, player,
      icmp_ok, tcp_ok, udp_ok, end_ip, end_host, icmp_ran, tcp_ran, udp_ran, route_hops)
    SELECT found_id, v.position, found_created_ms, v.host, v.port,
           coalesce(v.player, found_client_address), v.icmp_ok, v.tcp_ok, v.udp_ok, v.end_ip,
           v.end_host, v.icmp_ran, v.tcp_ran, v.udp_ran, v.route_hops
      FROM json_to_recordset(target_rows) AS v (position INTEGER, host TEXT, port BIGINT,
           player TEXT, icmp_ok BOOLEAN, tcp_ok BOOLEAN, udp_ok BOOLEAN, end_ip TEXT,
           end_host TEXT, icmp_ran BOOLEAN, tcp_ran BOOLEAN, udp_ran BOOLEAN, route_hops TEXT)
      WHERE old_digests IS NULL OR new_digests IS NULL
         OR substr(old_digests, v.position * 32 + 1, 32)
            IS DISTINCT FROM substr(new_digests, v.position * 32 + 1, 32)
    ON CONFLICT (report_id, position) DO UPDATE SET
      host = EXCLUDED.host, port = EXCLUDED.port, player = EXCLUDED.player,
      icmp_ok = EXCLUDED.icmp_ok, tcp_ok = EXCLUDED.tcp_ok, udp_ok = EXCLUDED.udp_ok,
      end_ip = EXCLUDED.end_ip, end_host = EXCLUDED.end_host, icmp_ran = EXCLUDED.icmp_ran,
      tcp_ran = EXCLUDED.tcp_ran, udp_ran = EXCLUDED.udp_ran, route_hops = EXCLUDED.route_hops
    WHERE (stored.host, stored.port, stored.player, stored.icmp_ok, stored.tcp_ok,
           stored.udp_ok, stored.end_ip, stored.end_host, stored.icmp_ran, stored.tcp_ran,
           stored.udp_ran, stored.route_hops)
          IS DISTINCT FROM
          (EXCLUDED.host, EXCLUDED.port, EXCLUDED.player, EXCLUDED.icmp_ok, EXCLUDED.tcp_ok,
           EXCLUDED.udp_ok, EXCLUDED.end_ip, EXCLUDED.end_host, EXCLUDED.icmp_ran,
           EXCLUDED.tcp_ran, EXCLUDED.udp_ran, EXCLUDED.route_hops);
  RETURN TRUE;
END
$body$;
)"},
    {6, "updates of several reports in one statement", "",
     // A group of updates that arrived together, written in one statement, so
     // one transaction and one commit for them all: each as replace_report,
     // in the order given, its document (compressed or UTF-8 text) and its
     // summary rows (JSON) cut from one value each by their lengths, so no
     // array literal of large texts has to be parsed. Per update, whether its
     // report was found.
     R"(
CREATE FUNCTION replace_reports(key_hashes TEXT[], documents BYTEA, document_lengths INTEGER[],
                                compressed BOOLEAN[], now_ms BIGINT[], targets BYTEA,
                                target_lengths INTEGER[], digests TEXT[]) RETURNS BOOLEAN[]
LANGUAGE plpgsql VOLATILE AS $body$
DECLARE
  updates INTEGER := coalesce(array_length(key_hashes, 1), 0);
  replaced BOOLEAN[] := '{}';
  document BYTEA;
  document_at INTEGER := 1;
  target_at INTEGER := 1;
BEGIN
  IF coalesce(array_length(document_lengths, 1), 0) <> updates
     OR coalesce(array_length(compressed, 1), 0) <> updates
     OR coalesce(array_length(now_ms, 1), 0) <> updates
     OR coalesce(array_length(target_lengths, 1), 0) <> updates
     OR coalesce(array_length(digests, 1), 0) <> updates THEN
    RAISE EXCEPTION 'replace_reports: % updates, but the other arrays differ in length', updates;
  END IF;
  FOR i IN 1 .. updates LOOP
    document := substring(documents FROM document_at FOR document_lengths[i]);
    -- convert_from's texts take the collation of its encoding's name ("C"):
    -- in replace_report that would compare key hashes in a collation the
    -- indexes are not in, so every lookup would scan the table.
    replaced := replaced || replace_report(key_hashes[i],
        CASE WHEN compressed[i] THEN NULL
             ELSE convert_from(document, 'UTF8') COLLATE "default" END,
        CASE WHEN compressed[i] THEN document END, now_ms[i],
        convert_from(substring(targets FROM target_at FOR target_lengths[i]), 'UTF8')
          COLLATE "default",
        digests[i]);
    document_at := document_at + document_lengths[i];
    target_at := target_at + target_lengths[i];
  END LOOP;
  RETURN replaced;
END
$body$;
)"},
    {7, "the quality verdict of each target in its summary row",
     // Rows written before had no quality measurement, or one the service
     // did not yet judge: they stay unmeasured.
     "ALTER TABLE target_summaries ADD COLUMN quality_kind TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE target_summaries ADD COLUMN loss_from_ip TEXT NOT NULL DEFAULT '';",
     // replace_report as before, writing the two columns too; a row without
     // them (from an instance not yet upgraded) is unmeasured.
     R"(
ALTER TABLE target_summaries ADD COLUMN quality_kind TEXT NOT NULL DEFAULT '';
ALTER TABLE target_summaries ADD COLUMN loss_from_ip TEXT NOT NULL DEFAULT '';
CREATE OR REPLACE FUNCTION replace_report(wanted_key_hash TEXT, new_document TEXT, new_document_lz4 BYTEA,
                               now_ms BIGINT, targets TEXT, new_digests TEXT) RETURNS BOOLEAN
LANGUAGE plpgsql VOLATILE AS $body$
DECLARE
  found_id TEXT;
  found_created_ms BIGINT;
  found_client_address TEXT;
  old_digests TEXT;
  target_rows JSON;  -- the targets read as JSON, only once a row is to be written
BEGIN
  -- Read without a lock, then written only if no other update came between;
  -- if one did, read again under the lock. Either way old_digests are those
  -- of the version this UPDATE replaced, so of the rows in the table now.
  SELECT summary_digests INTO old_digests FROM reports WHERE key_hash = wanted_key_hash;
  IF NOT FOUND THEN
    RETURN FALSE;
  END IF;
  UPDATE reports SET document = new_document, document_lz4 = new_document_lz4,
                     updated_ms = now_ms,
                     summary_digests = new_digests
    WHERE key_hash = wanted_key_hash AND summary_digests IS NOT DISTINCT FROM old_digests
    RETURNING id, created_ms, client_address
    INTO found_id, found_created_ms, found_client_address;
  IF NOT FOUND THEN
    WITH old AS MATERIALIZED (
      SELECT id, summary_digests FROM reports WHERE key_hash = wanted_key_hash
        FOR NO KEY UPDATE)
    UPDATE reports SET document = new_document, document_lz4 = new_document_lz4,
                     updated_ms = now_ms,
                       summary_digests = new_digests
      FROM old WHERE reports.id = old.id
      RETURNING reports.id, reports.created_ms, reports.client_address, old.summary_digests
      INTO found_id, found_created_ms, found_client_address, old_digests;
    IF NOT FOUND THEN
      RETURN FALSE;
    END IF;
  END IF;
  IF old_digests = new_digests THEN  -- not when either is unknown (NULL)
    RETURN TRUE;
  END IF;
  target_rows := targets::JSON;
  IF old_digests IS NULL OR new_digests IS NULL OR length(old_digests) > length(new_digests) THEN
    DELETE FROM target_summaries
      WHERE report_id = found_id AND position >= json_array_length(target_rows);
  END IF;
  INSERT INTO target_summaries AS stored (report_id, position, created_ms, host, port, player,
      icmp_ok, tcp_ok, udp_ok, end_ip, end_host, icmp_ran, tcp_ran, udp_ran, route_hops,
      quality_kind, loss_from_ip)
    SELECT found_id, v.position, found_created_ms, v.host, v.port,
           coalesce(v.player, found_client_address), v.icmp_ok, v.tcp_ok, v.udp_ok, v.end_ip,
           v.end_host, v.icmp_ran, v.tcp_ran, v.udp_ran, v.route_hops,
           coalesce(v.quality_kind, ''), coalesce(v.loss_from_ip, '')
      FROM json_to_recordset(target_rows) AS v (position INTEGER, host TEXT, port BIGINT,
           player TEXT, icmp_ok BOOLEAN, tcp_ok BOOLEAN, udp_ok BOOLEAN, end_ip TEXT,
           end_host TEXT, icmp_ran BOOLEAN, tcp_ran BOOLEAN, udp_ran BOOLEAN, route_hops TEXT,
           quality_kind TEXT, loss_from_ip TEXT)
      WHERE old_digests IS NULL OR new_digests IS NULL
         OR substr(old_digests, v.position * 32 + 1, 32)
            IS DISTINCT FROM substr(new_digests, v.position * 32 + 1, 32)
    ON CONFLICT (report_id, position) DO UPDATE SET
      host = EXCLUDED.host, port = EXCLUDED.port, player = EXCLUDED.player,
      icmp_ok = EXCLUDED.icmp_ok, tcp_ok = EXCLUDED.tcp_ok, udp_ok = EXCLUDED.udp_ok,
      end_ip = EXCLUDED.end_ip, end_host = EXCLUDED.end_host, icmp_ran = EXCLUDED.icmp_ran,
      tcp_ran = EXCLUDED.tcp_ran, udp_ran = EXCLUDED.udp_ran, route_hops = EXCLUDED.route_hops,
      quality_kind = EXCLUDED.quality_kind, loss_from_ip = EXCLUDED.loss_from_ip
    WHERE (stored.host, stored.port, stored.player, stored.icmp_ok, stored.tcp_ok,
           stored.udp_ok, stored.end_ip, stored.end_host, stored.icmp_ran, stored.tcp_ran,
           stored.udp_ran, stored.route_hops, stored.quality_kind, stored.loss_from_ip)
          IS DISTINCT FROM
          (EXCLUDED.host, EXCLUDED.port, EXCLUDED.player, EXCLUDED.icmp_ok, EXCLUDED.tcp_ok,
           EXCLUDED.udp_ok, EXCLUDED.end_ip, EXCLUDED.end_host, EXCLUDED.icmp_ran,
           EXCLUDED.tcp_ran, EXCLUDED.udp_ran, EXCLUDED.route_hops, EXCLUDED.quality_kind,
           EXCLUDED.loss_from_ip);
  RETURN TRUE;
END
$body$;
)"},
    {9, "return traces: the claims that ask once per player network and target, the routes",
     // A claim is the right to ask one target's responder for a trace to one
     // player network until expires_ms; it is taken by an upsert that
     // replaces only an expired one, so two instances never both hold it.
     "CREATE TABLE return_trace_claims ("
     " network TEXT NOT NULL,"
     " host TEXT NOT NULL,"
     " port INTEGER NOT NULL,"
     " expires_ms INTEGER NOT NULL,"
     " PRIMARY KEY (network, host, port));"
     "CREATE TABLE return_routes ("
     " report_id TEXT NOT NULL,"
     " host TEXT NOT NULL,"
     " port INTEGER NOT NULL,"
     " address TEXT NOT NULL,"
     " traced_ms INTEGER NOT NULL,"
     " trace TEXT NOT NULL,"
     " error TEXT NOT NULL,"
     " PRIMARY KEY (report_id, host, port));"
     "CREATE INDEX return_routes_traced ON return_routes(traced_ms);",
     R"(
CREATE TABLE return_trace_claims (
  network    TEXT   NOT NULL,
  host       TEXT   NOT NULL,
  port       BIGINT NOT NULL,
  expires_ms BIGINT NOT NULL,
  PRIMARY KEY (network, host, port)
);
CREATE TABLE return_routes (
  report_id TEXT   NOT NULL,
  host      TEXT   NOT NULL,
  port      BIGINT NOT NULL,
  address   TEXT   NOT NULL,
  traced_ms BIGINT NOT NULL,
  trace     TEXT   NOT NULL,
  error     TEXT   NOT NULL,
  PRIMARY KEY (report_id, host, port)
);
CREATE INDEX return_routes_traced ON return_routes (traced_ms);
)"},
};

}  // namespace

std::span<const Migration> schemaMigrations() {
  return kMigrations;
}

checker::Result<std::vector<Migration>> migrationsToRun(int applied,
                                                        std::span<const Migration> known) {
  checker::Result<std::vector<Migration>> result;
  const int newest = known.empty() ? 0 : known.back().Version;
  if (applied > newest) {
    result.Err = checker::Error::make("the database has schema version " + std::to_string(applied) +
                                      " but this service knows " + std::to_string(newest) +
                                      " at most: it was migrated by a newer service");
    return result;
  }
  for (const Migration& migration : known)
    if (migration.Version > applied) result.Value.push_back(migration);
  return result;
}

}  // namespace reportsvc
