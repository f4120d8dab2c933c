// The list's date-time text of a moment given in seconds since 1970 (UTC),
// in the host's time zone: what a time column must show for a manifest's
// time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "fs/EntryTexts.h"

namespace qm::test {

inline std::string localTimeText(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return entryDateTimeText(local);
}

}  // namespace qm::test
