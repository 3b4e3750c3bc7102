#pragma once

// The cross-check fixture made by tools/make_crypto_fixture.py with independent libraries.

#include <fstream>
#include <string>

#include "app/json.h"

namespace lumafern::testing {

inline const Json& crypto_fixture() {
  static const Json fixture = [] {
    std::ifstream in(std::string(LUMAFERN_TEST_DATA_DIR) + "/crypto_fixture.json");
    return Json::parse(in);
  }();
  return fixture;
}

inline std::string fx(const char* group, const char* key) {
  return crypto_fixture().at(group).at(key).get<std::string>();
}

}  // namespace lumafern::testing
