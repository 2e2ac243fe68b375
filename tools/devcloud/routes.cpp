/*
 * Puts DevCloud behind cpp-httplib routes. Each POST goes through posting, which reads the body
 * under kMaxRequestBody and then hands it to answer, and each JSON GET goes through answering,
 * which calls answer directly. answer turns the handler's Json into a 200 reply and its exceptions
 * into error replies, and reply gives every JSON answer Cache-Control no-store. Device routes
 * authenticate from headers before reading the body, while admin routes take the id from the
 * path's regex capture.
 */
#include "tools/devcloud/routes.hpp"

#include <functional>
#include <string>

#include "tools/devcloud/admin_page.hpp"

namespace zavel::devcloud {

using json::Json;

namespace {

void reply(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(body.dump(), "application/json");
}

// Requests must say they carry JSON: the device client always does, and for the parent's
// interface it keeps other sites' plain form posts out (a browser cannot send this type
// across origins without asking first, and nothing here answers that question).
Json jsonBody(const httplib::Request& request, const std::string& body) {
  const std::string type = request.get_header_value("Content-Type");
  // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes and
  // "text/plain" gets 415; the type is checked before parsing, so a malformed body with the wrong
  // type is answered 415, not 400.
  if (type.rfind("application/json", 0) != 0) throw CloudError(415, "expected application/json");
  return json::parse(body);
}

// Runs `handler`, answering what it returns or the status of what it throws.
template <typename Handler>
void answer(httplib::Response& response, Handler handler) {
  // CloudError carries its own status, a DecodeError from parsing or from a required field becomes
  // 400, and any other std::exception becomes 500 with its message; an exception outside
  // std::exception leaves answer.
  try {
    reply(response, 200, handler());
  } catch (const CloudError& error) {
    reply(response, error.status(), Json{{"error", error.what()}});
  } catch (const json::DecodeError& error) {
    reply(response, 400, Json{{"error", error.what()}});
  } catch (const std::exception& error) {
    reply(response, 500, Json{{"error", error.what()}});
  }
}

// Adapts a request-only function to httplib's Handler, for the GET routes, which have no body to
// read.
httplib::Server::Handler answering(std::function<Json(const httplib::Request&)> handler) {
  return
      [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        answer(response, [&] { return handler(request); });
      };
}

// POSTs read their body here, not through cpp-httplib, which caps only a body of declared
// length and would take a chunked one whole. Past the cap the rest is read and dropped, so
// that the client is still there to be told 413.
httplib::Server::HandlerWithContentReader posting(
    std::function<Json(const httplib::Request&, const std::string&)> handler) {
  return
      [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& read) {
        std::string body;
        bool tooLarge = false;
        // Returning true keeps the reader consuming the stream even after the cap is passed, so
        // the client is still connected to receive the 413.
        const bool complete = read([&](const char* data, std::size_t size) {
          // The flag sticks once set: with 1,048,000 bytes held and a 1,000-byte chunk, 1,049,000
          // exceeds 1,048,576, and every later chunk is dropped too, even though the cleared body
          // is then small.
          tooLarge = tooLarge || body.size() + size > kMaxRequestBody;
          if (tooLarge) {
            // The collected bytes are released so that an oversized body holds no memory while the
            // rest is drained.
            body.clear();
          } else {
            body.append(data, size);
          }
          return true;
        });
        if (!complete || tooLarge) {
          // cpp-httplib has set 413 for a declared length over the cap.
          const int status = tooLarge || response.status == 413 ? 413 : 400;
          reply(response, status,
                Json{{"error", status == 413 ? "body too large" : "body unreadable"}});
          return;
        }
        // The handler runs only with a complete body that is within the cap.
        answer(response, [&] { return handler(request, body); });
      };
}

// The argument of an enrollment call: the object in "data".
Json callArgument(const httplib::Request& request, const std::string& text) {
  const Json body = jsonBody(request, text);
  // A body that is not an object, or a "data" that is missing or not an object, gets 400; {"data":
  // []} fails and {"data": {}} passes.
  const Json* data = body.is_object() ? json::optional(body, "data") : nullptr;
  if (!data || !data->is_object()) throw CloudError(400, "expected {\"data\": {...}}");
  return *data;
}

DeviceCredentials credentials(const httplib::Request& request) {
  DeviceCredentials c;
  // A missing header leaves the field as DeviceCredentials defaults it, and authenticate then
  // decides what a request without it gets.
  if (request.has_header("X-Zavel-Device")) c.deviceId = request.get_header_value("X-Zavel-Device");
  if (request.has_header("X-Zavel-Key")) c.deviceKey = request.get_header_value("X-Zavel-Key");
  return c;
}

// The credential is checked before the body is looked at: an unknown device is told so
// (410) whatever it sent.
DeviceCredentials authenticated(const DevCloud& cloud, const httplib::Request& request) {
  const DeviceCredentials c = credentials(request);
  cloud.authenticate(c);
  return c;
}

void page(const httplib::Request&, httplib::Response& response) {
  // The page is not JSON and is not passed through answer; its policy allows only inline scripts
  // and styles and connections back to the same origin.
  response.set_header("Cache-Control", "no-store");
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                      "connect-src 'self'");
  response.set_content(std::string(adminPage()), "text/html; charset=utf-8");
}

}  // namespace

void addRoutes(httplib::Server& server, DevCloud& cloud) {
  // Each route captures this pointer, so every request handled after this call reaches the same
  // cloud.
  DevCloud* c = &cloud;
  // Answered 413 before the body is read.
  server.set_payload_max_length(kMaxRequestBody);

  // The enrollment calls take no device headers; their result is wrapped under "result", and an
  // argument without an object "data" is refused 400.
  server.Post("/beginEnrollment", posting([c](const httplib::Request& r, const std::string& body) {
                return Json{{"result", c->beginEnrollment(callArgument(r, body))}};
              }));
  server.Post("/claimEnrollment", posting([c](const httplib::Request& r, const std::string& body) {
                return Json{{"result", c->claimEnrollment(callArgument(r, body))}};
              }));
  server.Post("/deviceApi/v1/device/policy",
              posting([c](const httplib::Request& r, const std::string& body) {
                // Authentication is kept as its own statement so that it surely runs before
                // jsonBody; as two arguments of one call their order would be unspecified.
                const DeviceCredentials who = authenticated(*c, r);
                return c->devicePolicy(who, jsonBody(r, body));
              }));
  server.Post("/deviceApi/v1/device/bypass",
              posting([c](const httplib::Request& r, const std::string& body) {
                const DeviceCredentials who = authenticated(*c, r);
                return c->deviceBypass(who, jsonBody(r, body));
              }));
  server.Post("/deviceApi/v1/device/status",
              posting([c](const httplib::Request& r, const std::string& body) {
                const DeviceCredentials who = authenticated(*c, r);
                return c->deviceStatus(who, jsonBody(r, body));
              }));
  server.Post("/deviceApi/v1/device/time-request",
              posting([c](const httplib::Request& r, const std::string& body) {
                const DeviceCredentials who = authenticated(*c, r);
                return c->deviceTimeRequest(who, jsonBody(r, body));
              }));

  server.Get("/", page);
  server.Get("/admin", page);
  // GETs have no body, so no Content-Type is checked on them.
  server.Get("/admin/api/state", answering([c](const httplib::Request&) { return c->state(); }));
  server.Get("/admin/api/enrollments",
             answering([c](const httplib::Request&) { return c->pendingEnrollments(); }));
  server.Get("/admin/api/events", answering([c](const httplib::Request&) { return c->events(); }));
  server.Get("/admin/api/reports",
             answering([c](const httplib::Request&) { return c->reports(); }));
  server.Get("/admin/api/time-requests",
             answering([c](const httplib::Request&) { return c->timeRequests(); }));

  // [^/]+ captures exactly one path segment, so an id containing a slash does not match this
  // route; matches[1] is that segment.
  server.Post(R"(/admin/api/enrollments/([^/]+)/claim)",
              posting([c](const httplib::Request& r, const std::string& body) {
                const Json document = jsonBody(r, body);
                // A field that is missing or of the wrong type throws from the json helpers, and
                // answer turns that into an error reply.
                const std::string childName =
                    json::requiredString(json::object(document, "body"), "childName");
                return c->claim(r.matches[1], childName);
              }));
  server.Post(R"(/admin/api/devices/([^/]+)/policy)",
              posting([c](const httplib::Request& r, const std::string& body) {
                return c->setPolicy(r.matches[1], jsonBody(r, body));
              }));
  server.Post(R"(/admin/api/devices/([^/]+)/grant)",
              posting([c](const httplib::Request& r, const std::string& body) {
                const Json document = jsonBody(r, body);
                return c->grant(r.matches[1],
                                json::requiredInt64(json::object(document, "body"), "minutes"));
              }));
  server.Post(R"(/admin/api/devices/([^/]+)/remove)",
              posting([c](const httplib::Request& r, const std::string& body) {
                // The body is parsed only to require the JSON type and valid JSON; its value is
                // not used.
                jsonBody(r, body);
                c->remove(r.matches[1]);
                // A successful removal answers {"ok": true}.
                return Json{{"ok", true}};
              }));
  server.Post(R"(/admin/api/time-requests/([^/]+)/answer)",
              posting([c](const httplib::Request& r, const std::string& body) {
                const Json document = jsonBody(r, body);
                const Json& o = json::object(document, "body");
                // approve is required and minutes may be absent, in which case the optional is
                // passed empty.
                return c->answerTimeRequest(r.matches[1], json::requiredBool(o, "approve"),
                                            json::optionalInt64(o, "minutes"));
              }));
}

}  // namespace zavel::devcloud
