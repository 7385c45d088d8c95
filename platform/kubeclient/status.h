#pragma once

// API errors: a response that is not a success becomes an Error whose code
// follows the Status object's reason (or the HTTP status when the body is not
// a Status), carrying the Status itself for callers that need the details.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::kubeclient {

// Reasons the API server gives in Status objects.
namespace reason {
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kServerTimeout = "ServerTimeout";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

// Carried by every error the API server answered.
struct StatusError final : errors::Payload {
  int code = 0;          // the HTTP status
  std::string reason;    // one of reason::k...; filled from the HTTP status when missing
  json::Value status;    // the Status object (synthesised when the body was none)
};

// A Status object for `code`, `reason` and `message`, as the server writes one.
json::Value make_status(int code, std::string_view reason, std::string_view message);

// The error of an answer with HTTP status `code` and body `body`. Its message
// is the Status's message, else the text the API machinery gives for the code.
Error status_error(int code, std::string_view body);
// The same from a Status object (a watch ERROR event).
Error status_error(const json::Value& status);

// The Status payload in the chain, or null for errors the server did not answer.
const StatusError* find_status(const Error& e);
// The status reason of the error, or empty.
std::string_view status_reason(const Error& e);

bool is_not_found(const Error& e);
bool is_already_exists(const Error& e);
bool is_conflict(const Error& e);

}  // namespace velmora::kubeclient
