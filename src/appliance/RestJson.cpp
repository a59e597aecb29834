/*
 * Parses reply text with jsoncpp in strict mode and reads single members of an object as text.
 * ParseJsonText builds into a local value and swaps it into the caller's value only on success, so
 * a failed parse leaves root exactly as it was. ReadMemberAsText maps each scalar JSON type to one
 * text form and refuses containers.
 */
#include "appliance/RestJson.h"

#include <cmath>
#include <exception>
#include <memory>

namespace ost_common {

JsonParse ParseJsonText(const std::string& text, Json::Value& root)
{
    try {
        Json::CharReaderBuilder builder;
        // Strict mode refuses comments and anything after the value; turning off special floats
        // also refuses NaN and Infinity literals.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder.settings_["allowSpecialFloats"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        std::string errors;
        const char* begin = text.data();
        if (!reader->parse(begin, begin + text.size(), &parsed, &errors)) {
            return JsonParse::NOT_JSON;
        }
        root.swap(parsed);
        return JsonParse::OK;
    } catch (const std::exception&) {
        return JsonParse::EXCEPTION;
    }
}

bool ReadMemberAsText(const Json::Value& object, const char* name, std::string& out)
{
    if (!object.isObject()) {
        return false;
    }
    // find takes an explicit end and returns null for a missing member, so the lookup never adds a
    // member to the object.
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    if (member == nullptr || member->isNull()) {
        out.clear();
        return true;
    }
    switch (member->type()) {
        case Json::stringValue:
            out = member->asString();
            return true;
        case Json::intValue:
            out = std::to_string(member->asLargestInt());
            return true;
        case Json::uintValue:
            out = std::to_string(member->asLargestUInt());
            return true;
        case Json::booleanValue:
            out = member->asBool() ? "true" : "false";
            return true;
        case Json::realValue: {
            // A whole number in exponent or fraction form reads as its digits; any other number
            // as jsoncpp writes it (the strict parse admits no infinity or NaN).
            double value = member->asDouble();
            // The 9.0e15 bound is below 2^53, so every whole value that passes is exact as a
            // double and fits long long. For example, 1.0e3 gives "1000", while 1.5 and 1e20 go to
            // asString.
            if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= 9.0e15) {
                out = std::to_string(static_cast<long long>(value));
            } else {
                out = member->asString();
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace ost_common
