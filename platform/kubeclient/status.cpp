/*
 * Turns failed API answers into errors and lets callers ask what went wrong. Both status_error
 * overloads end in the one that takes a Status object: a body that isn't a Status is first
 * replaced by a synthesised one, so every error built here carries a StatusError payload. The
 * payload's reason decides the error code, and the predicates at the end read that same reason
 * back.
 */
#include "platform/kubeclient/status.h"

#include "platform/json/parse.h"

namespace velmora::kubeclient {
namespace {

// Used when an answer names no reason. Codes outside the list fall back by class: 502 counts as
// InternalError and 418 as BadRequest.
std::string_view reason_for(int code) {
  switch (code) {
    case 400: return reason::kBadRequest;
    case 401: return reason::kUnauthorized;
    case 403: return reason::kForbidden;
    case 404: return reason::kNotFound;
    case 405: return reason::kMethodNotAllowed;
    case 406: return reason::kNotAcceptable;
    case 409: return reason::kConflict;
    case 410: return reason::kGone;
    case 413: return reason::kRequestEntityTooLarge;
    case 415: return reason::kUnsupportedMediaType;
    case 422: return reason::kInvalid;
    case 429: return reason::kTooManyRequests;
    case 500: return reason::kInternalError;
    case 503: return reason::kServiceUnavailable;
    case 504: return reason::kTimeout;
    default: return code >= 500 ? reason::kInternalError : reason::kBadRequest;
  }
}

// The reason outranks the HTTP status, which is consulted only for a reason not listed here.
// Several reasons share a code: AlreadyExists and Conflict both become kAlreadyExists, so code
// that needs to tell them apart must use is_already_exists or is_conflict rather than the error
// code.
Code code_for(std::string_view r, int http) {
  if (r == reason::kNotFound) return Code::kNotFound;
  if (r == reason::kAlreadyExists || r == reason::kConflict) return Code::kAlreadyExists;
  if (r == reason::kUnauthorized) return Code::kUnauthenticated;
  if (r == reason::kForbidden) return Code::kPermissionDenied;
  if (r == reason::kTimeout || r == reason::kServerTimeout) return Code::kDeadlineExceeded;
  if (r == reason::kServiceUnavailable || r == reason::kTooManyRequests) return Code::kUnavailable;
  if (r == reason::kGone || r == reason::kExpired) return Code::kFailedPrecondition;
  if (r == reason::kMethodNotAllowed) return Code::kUnimplemented;
  if (r == reason::kInternalError) return Code::kInternal;
  if (r == reason::kInvalid || r == reason::kBadRequest || r == reason::kNotAcceptable ||
      r == reason::kUnsupportedMediaType || r == reason::kRequestEntityTooLarge) {
    return Code::kInvalidArgument;
  }
  return http >= 500 ? Code::kInternal : Code::kUnknown;
}

// The texts the API machinery gives an answer that carries no Status.
std::string message_for(int code, std::string_view body) {
  switch (code) {
    case 401: return "Unauthorized";
    case 403: return "forbidden";
    case 404: return "the server could not find the requested resource";
    case 409: return "the server reported a conflict";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503: return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default: break;
  }
  // Only the first 256 bytes are kept, so a long HTML page from a proxy can't flood the message.
  // The body is shown for server errors alone: a 502 with body "bad gateway" quotes it, while a
  // 400 gives just the number.
  std::string shown(body.substr(0, 256));
  if (code >= 500) {
    return "an error on the server (\"" + shown +
           "\") has prevented the request from succeeding";
  }
  return "the server rejected our request for an unknown reason (" + std::to_string(code) + ")";
}

}  // namespace

json::Value make_status(int code, std::string_view r, std::string_view message) {
  return json::Object{{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"metadata", json::Object{}},
                      {"status", "Failure"},
                      {"message", message},
                      {"reason", r},
                      {"code", code}};
}

Error status_error(const json::Value& status) {
  auto text = [&](std::string_view k) -> std::string {
    const json::Value* v = status.find(k);
    return v && v->is_string() ? v->as_string() : "";
  };
  const json::Value* c = status.find("code");
  // A missing or non-integer code counts as 500, which also steers the fallbacks for reason and
  // message below.
  int code = c && c->is_int() ? static_cast<int>(c->as_int()) : 500;
  auto payload = std::make_shared<StatusError>();
  payload->code = code;
  payload->reason = text("reason");
  if (payload->reason.empty()) payload->reason = std::string(reason_for(code));
  // The payload keeps the Status as received; a reason filled in above is not written back into
  // it.
  payload->status = status;
  std::string message = text("message");
  if (message.empty()) message = message_for(code, "");
  Code ec = code_for(payload->reason, code);
  return Error(ec, std::move(message)).with_payload(std::move(payload));
}

Error status_error(int code, std::string_view body) {
  if (auto v = json::parse(body); v && v->is_object()) {
    const json::Value* kind = v->find("kind");
    if (kind && kind->is_string() && kind->as_string() == "Status") {
      json::Value status = std::move(*v);
      // A code inside the Status wins over the HTTP status, which only fills the gap.
      if (!status.find("code")) status.as_object().set("code", code);
      return status_error(status);
    }
  }
  std::string_view r = reason_for(code);
  // An answer of 409 with an empty body becomes a Status with reason Conflict, so is_conflict is
  // true for it just as for a real Status.
  return status_error(make_status(code, r, message_for(code, body)));
}

const StatusError* find_status(const Error& e) { return errors::find_payload<StatusError>(e); }

// The view points into the payload held by the error, so it must not be used after the error is
// gone.
std::string_view status_reason(const Error& e) {
  const StatusError* s = find_status(e);
  return s ? std::string_view(s->reason) : std::string_view();
}

// An error without a Status payload has an empty reason, which matches none of these, so a refused
// connection is never mistaken for a missing object.
bool is_not_found(const Error& e) { return status_reason(e) == reason::kNotFound; }
bool is_already_exists(const Error& e) { return status_reason(e) == reason::kAlreadyExists; }
bool is_conflict(const Error& e) { return status_reason(e) == reason::kConflict; }

}  // namespace velmora::kubeclient
