// Writes a signature settings file from its readable source (one
// tab-separated line per record, see src/raw/signatures.tsv):
//   make-signature-file SOURCE OUTPUT
// OUTPUT is written anew, record by record, as the editor writes them.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "raw/SignatureRecord.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-signature-file SOURCE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "make-signature-file: cannot read %s\n", argv[1]);
    return 1;
  }
  // The output is removed because appendSignatureRecord appends and takes each record's index from
  // the file's length. Leftover records would stay in the file and shift every index.
  std::remove(argv[2]);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and '#' lines are counted too, so each message names the real source line.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    // A lone "-" becomes an empty field. getline yields no empty field after a final tab, so a
    // line ending in a tab has one field too few.
    for (std::string v; std::getline(fields, v, '\t');) f.push_back(v == "-" ? std::string() : v);
    if (f.size() != 13) {
      std::fprintf(stderr, "make-signature-file: %s:%d: 13 fields wanted, %zu found\n", argv[1], number, f.size());
      return 1;
    }
    qm::SignatureFields s;
    s.extension = f[0];
    s.start = f[1];
    s.startOffset = f[2];
    s.end = f[3];
    s.bytesAfterEnd = f[4];
    s.sizeFieldOffset = f[5];
    s.sizeFieldWidth = f[6];
    s.headerSize = f[7];
    // Only exactly "1" sets the flag; any other text leaves it off.
    s.sizeIncludesHeader = f[8] == "1";
    s.skipSize = f[9];
    s.approximateSize = f[10];
    s.category = f[11];
    if (!qm::parseSignatureOptions(f[12], &s.options)) {
      std::fprintf(stderr, "make-signature-file: %s:%d: unknown option in %s\n", argv[1], number, f[12].c_str());
      return 1;
    }
    const std::string said = qm::appendSignatureRecord(argv[2], s);
    // Success is recognised only by this exact message; every other text from
    // appendSignatureRecord stops the run.
    if (said != "everything initialized well.....") {
      std::fprintf(stderr, "make-signature-file: %s:%d: %s\n", argv[1], number, said.c_str());
      return 1;
    }
  }
  return 0;
}
