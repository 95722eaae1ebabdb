// The bytes a storage keeps for a document (the service's own compression,
// storage/document_compression.h), for a floor that must store the same:
// reads the document from a file and prints its stored form as PostgreSQL's
// bytea hex text ("\x..."), or the text itself when it stays uncompressed.
//
//   stored_document FILE
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/document_compression.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stored_document FILE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "stored_document: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::string document = text.str();
  const reportsvc::DocumentToStore stored(document);
  if (!stored.Compressed) {
    std::fwrite(document.data(), 1, document.size(), stdout);
    return 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : *stored.Compressed) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
