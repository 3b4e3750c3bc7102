#pragma once

#include <nlohmann/json.hpp>

namespace lumafern {

// Records on the bridge keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

}  // namespace lumafern
