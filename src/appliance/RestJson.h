// Reading the appliance's JSON replies. Every reply is parsed into a fresh value, so nothing of
// an earlier reply can be taken for part of a later one.
#ifndef VELMORA_REST_JSON_H
#define VELMORA_REST_JSON_H

#include <json/json.h>

#include <string>

namespace ost_common {

enum class JsonParse { OK, NOT_JSON, EXCEPTION };

// Parses `text` as one JSON value (strict: no comments, nothing after the value) into `root`,
// which is replaced only on OK.
JsonParse ParseJsonText(const std::string& text, Json::Value& root);

// Reads member `name` of `object` as text, whatever its JSON type: a string as it is, an
// integer (or a real with a whole value) as its decimal digits, any other number as jsoncpp
// writes it ("1.5"), true/false as "true"/"false", a missing member or null as "". Returns
// false, leaving `out` alone, for an array, an object, or when `object` is not an object.
bool ReadMemberAsText(const Json::Value& object, const char* name, std::string& out);

}  // namespace ost_common

#endif  // VELMORA_REST_JSON_H
