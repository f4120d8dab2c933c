// A small JSON writer for the command-line tool's --json output.
#pragma once

#include <cstdint>
#include <string>

namespace qm::cli {

// s as a JSON string literal, quotes included. Control characters (C0, DEL
// and the C1 range) are escaped; bytes that are not valid UTF-8 are written
// as \u00XX escapes of their Latin-1 reading, so the output always parses.
std::string jsonString(const std::string& s);

// Builds one JSON object, field by field.
class JsonObject {
 public:
  JsonObject& field(const std::string& key, const std::string& value);
  JsonObject& field(const std::string& key, const char* value) { return field(key, std::string(value)); }
  JsonObject& field(const std::string& key, uint64_t value);
  JsonObject& field(const std::string& key, bool value);
  JsonObject& null(const std::string& key);
  JsonObject& raw(const std::string& key, const std::string& json);
  std::string str() const { return text + "}"; }

 private:
  void key(const std::string& k);
  std::string text = "{";
};

}  // namespace qm::cli
