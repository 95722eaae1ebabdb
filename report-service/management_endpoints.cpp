/*
 * Loads the JSON list of management endpoints and their 32-byte keys, and keeps the last good set
 * in service. A reload compares a stamp of the list and its key files, reads and checks everything
 * outside the mutex, and only then swaps in the new set, so one bad entry or key leaves the old
 * set whole. Readers take a shared pointer and search it by host without a lock. The mutex guards
 * the stamp, the key file paths and the pointer.
 */
#include "management_endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ip_address.h"
#include "diagnosis/diagnosis.h"

namespace reportsvc {

namespace {

using checker::Error;
using checker::ErrorKind;
using checker::Result;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kMostEntries = 4096;
constexpr std::size_t kMostFileBytes = 1024 * 1024;

// Identifies a file's state by inode, size and modification time; the inode shows a file replaced
// by renaming another over it. A file that cannot be looked at gives "-", so its appearing or
// vanishing changes the stamp too.
std::string fileStamp(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "-";
  return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// "203.0.113.10:7301" or "[2001:db8::1]:7301".
bool readAddress(std::string_view text, std::string& address, std::uint16_t& port) {
  // The last colon, because an IPv6 address has colons of its own: "[2001:db8::1]:7301" splits
  // into "[2001:db8::1]" and "7301".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto parsed = checker::parseIPAddress(host);
  if (!parsed || parsed->V6 != bracketed) return false;
  unsigned value = 0;
  // from_chars takes no sign or leading space and reports overflow in ec; comparing end refuses
  // trailing characters, as in "7301x".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
      value > 65535)
    return false;
  address = checker::formatIPAddress(*parsed);
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::string text(const rapidjson::Value& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

}  // namespace

ManagementEndpoint::~ManagementEndpoint() {
  // Not memset, which the compiler may drop for memory that is about to be freed.
  if (!Key.empty()) explicit_bzero(Key.data(), Key.size());
}

// Compares hosts by hostNameKey. The result points into this object, so the caller has to hold the
// shared pointer from current() for as long as it uses the entry.
const ManagementEndpoint* ManagementEndpoints::find(std::string_view host) const {
  const std::string key = hostNameKey(host);
  for (const ManagementEndpoint& entry : entries_)
    if (hostNameKey(entry.Host) == key) return &entry;
  return nullptr;
}

Result<std::string> readManagementKeyFile(const std::string& path, const std::string& credentials) {
  auto fail = [&](const std::string& why) {
    return Result<std::string>{{},
                               Error::make(ErrorKind::BadInput, "key file " + path + " " + why)};
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO that nobody writes to. The checks below use
  // the open descriptor, so the file they judge is the one that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail("is not a regular file");
  // The added "/" keeps a sibling out: with credentials "/run/creds", the path "/run/creds2/key"
  // does not match.
  const bool fromSystemd = !credentials.empty() && path.rfind(credentials + "/", 0) == 0;
  if (!fromSystemd) {
    if (info.st_uid != geteuid() && info.st_uid != 0)
      return fail("belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    // The mask is 0066: mode 0640 leaves 0040 and is refused, 0600 leaves nothing and passes.
    // Execute bits are not looked at.
    if (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return fail("can be read or written by group or others (mode " + std::string(mode) +
                  "): make it mode 0600 or 0400");
    }
  }
  char buffer[kKeySize + 3];  // the key, "\r\n", and one byte to tell a longer file
  std::size_t got = 0;
  // One read may return less than asked for, so it repeats until the end of the file or a full
  // buffer.
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      explicit_bzero(buffer, sizeof buffer);
      return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::size_t size = got;
  // At most one line ending is taken off: 34 bytes ending in "\r\n" count as 32.
  if (size > 0 && buffer[size - 1] == '\n') --size;
  if (size > 0 && buffer[size - 1] == '\r') --size;
  // With a wrong size nothing is copied, so the only bytes read are in buffer, which is wiped
  // before the error is returned.
  std::string key(buffer, size == kKeySize ? size : 0);
  explicit_bzero(buffer, sizeof buffer);
  if (size != kKeySize)
    return fail("must hold exactly 32 bytes, it has " +
                (size > kKeySize ? std::string("more") : std::to_string(size)));
  return {std::move(key), Error::none()};
}

// All or nothing: the first bad entry refuses the whole list. Entries are counted from 1 in the
// messages.
Result<ManagementEndpoints> readManagementEndpoints(std::string_view fileText,
                                                    const std::string& folder,
                                                    const std::string& credentials) {
  auto fail = [](const std::string& why) {
    return Result<ManagementEndpoints>{{}, Error::make(ErrorKind::BadInput, why)};
  };
  rapidjson::Document json;
  json.Parse(fileText.data(), fileText.size());
  if (json.HasParseError()) return fail("not JSON");
  if (!json.IsArray()) return fail("expected a JSON array of endpoints");
  if (json.Size() > kMostEntries)
    return fail("more than " + std::to_string(kMostEntries) + " endpoints");
  std::vector<ManagementEndpoint> entries;
  for (rapidjson::SizeType i = 0; i < json.Size(); ++i) {
    const std::string where = "entry " + std::to_string(i + 1);
    const rapidjson::Value& item = json[i];
    if (!item.IsObject()) return fail(where + ": expected an object");
    // Together with the check for missing members, this makes each of the three a non-empty
    // string, which text() and keyFile.front() below rely on.
    for (const auto& member : item.GetObject()) {
      const std::string name = text(member.name);
      if (name != "host" && name != "management" && name != "key_file")
        return fail(where + ": unknown member \"" + name.substr(0, 40) + "\"");
      if (!member.value.IsString() || member.value.GetStringLength() == 0)
        return fail(where + ": " + name + " must be a text");
    }
    for (const char* name : {"host", "management", "key_file"})
      if (!item.HasMember(name)) return fail(where + ": " + name + " is missing");
    ManagementEndpoint entry;
    entry.Host = text(item["host"]);
    if (entry.Host.size() > 253) return fail(where + ": host is too long");
    if (!readAddress(text(item["management"]), entry.Address, entry.Port))
      return fail(where + ": management must be ADDRESS:PORT with a numeric address ([IPv6]:PORT)");
    // Compares with every earlier entry; at the limit of 4096 entries that is 4096 * 4095 / 2,
    // about 8.4 million comparisons.
    for (const ManagementEndpoint& known : entries)
      if (hostNameKey(known.Host) == hostNameKey(entry.Host))
        return fail(where + ": host " + entry.Host + " is listed twice");
    std::string keyFile = text(item["key_file"]);
    if (keyFile.front() != '/') keyFile = folder + "/" + keyFile;
    auto key = readManagementKeyFile(keyFile, credentials);
    if (key.Err) return fail(where + " (" + entry.Host + "): " + key.Err.text());
    entry.Key = std::move(key.Value);
    explicit_bzero(key.Value.data(), key.Value.size());
    entries.push_back(std::move(entry));
  }
  return {ManagementEndpoints(std::move(entries)), Error::none()};
}

ManagementEndpointsFile::ManagementEndpointsFile(std::string path, std::string credentials, Log log)
    : path_(std::move(path)),
      credentials_(std::move(credentials)),
      log_(std::move(log)),
      current_(std::make_shared<const ManagementEndpoints>()) {}

// Reads keyFiles_, so the caller must hold mutex_.
std::string ManagementEndpointsFile::stampOf() const {
  std::string stamp = fileStamp(path_);
  for (const std::string& file : keyFiles_) stamp += "|" + fileStamp(file);
  return stamp;
}

checker::Error ManagementEndpointsFile::reload(bool force) {
  {
    std::lock_guard lock(mutex_);
    const std::string stamp = stampOf();
    if (!force && stamp == stamp_) return Error::none();
    // Stored before the file is read, so a bad file is logged once and not at every unforced look
    // until the stamp changes.
    stamp_ = stamp;
  }
  auto keep = [&](const std::string& why) {
    const std::string line =
        "management endpoints " + path_ + ": " + why + "; keeping the last good endpoints";
    log_(line);
    return Error::make(ErrorKind::BadInput, line);
  };
  std::ifstream file(path_, std::ios::binary);
  if (!file) return keep("cannot be read");
  // One byte more than the limit, so that a file of exactly 1 MiB passes and a longer one is
  // noticed without being read whole.
  std::string bytes(kMostFileBytes + 1, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() > kMostFileBytes) return keep("larger than 1 MiB");
  const std::size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
  auto read = readManagementEndpoints(bytes, folder, credentials_);
  if (read.Err) return keep(read.Err.text());
  // The key files read, so a changed key is read again at the next look.
  std::vector<std::string> keyFiles;
  // Parsed a second time only for the paths. readManagementEndpoints has accepted the same bytes,
  // so the array and its members need no checks here.
  rapidjson::Document json;
  json.Parse(bytes.data(), bytes.size());
  for (const auto& item : json.GetArray()) {
    std::string keyFile = text(item["key_file"]);
    keyFiles.push_back(keyFile.front() == '/' ? keyFile : folder + "/" + keyFile);
  }
  // Taken now because read.Value is moved from below.
  const std::size_t count = read.Value.size();
  {
    std::lock_guard lock(mutex_);
    // Readers that hold the old set keep it intact; it is freed when the last of them lets go.
    current_ = std::make_shared<const ManagementEndpoints>(std::move(read.Value));
    keyFiles_ = std::move(keyFiles);
    // Computed again over the new key files. The stamp from the start covered the old list of
    // them, so the next look could differ and load everything again.
    stamp_ = stampOf();
  }
  log_("management endpoints loaded from " + path_ + ": " + std::to_string(count) + " hosts");
  return Error::none();
}

std::shared_ptr<const ManagementEndpoints> ManagementEndpointsFile::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace reportsvc
