#pragma once
// The one dynamic value type of documents, event args, trigger arguments and overlay properties.
#include <nlohmann/json.hpp>

namespace gestrel {
using Json = nlohmann::ordered_json;
}
