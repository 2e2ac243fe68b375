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
Json jsonBody(const httplib::Request& request) {
  const std::string type = request.get_header_value("Content-Type");
  if (type.rfind("application/json", 0) != 0) throw CloudError(415, "expected application/json");
  return json::parse(request.body);
}

using Handler = std::function<Json(const httplib::Request&)>;

httplib::Server::Handler answering(Handler handler) {
  return
      [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        try {
          reply(response, 200, handler(request));
        } catch (const CloudError& error) {
          reply(response, error.status(), Json{{"error", error.what()}});
        } catch (const json::DecodeError& error) {
          reply(response, 400, Json{{"error", error.what()}});
        } catch (const std::exception& error) {
          reply(response, 500, Json{{"error", error.what()}});
        }
      };
}

// The argument of an enrollment call: the object in "data".
Json callArgument(const httplib::Request& request) {
  const Json body = jsonBody(request);
  const Json* data = body.is_object() ? json::optional(body, "data") : nullptr;
  if (!data || !data->is_object()) throw CloudError(400, "expected {\"data\": {...}}");
  return *data;
}

DeviceCredentials credentials(const httplib::Request& request) {
  DeviceCredentials c;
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
  response.set_header("Cache-Control", "no-store");
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                      "connect-src 'self'");
  response.set_content(std::string(adminPage()), "text/html; charset=utf-8");
}

}  // namespace

void addRoutes(httplib::Server& server, DevCloud& cloud) {
  DevCloud* c = &cloud;
  // Answered 413 before the body is read.
  server.set_payload_max_length(kMaxRequestBody);

  server.Post("/beginEnrollment", answering([c](const httplib::Request& r) {
                return Json{{"result", c->beginEnrollment(callArgument(r))}};
              }));
  server.Post("/claimEnrollment", answering([c](const httplib::Request& r) {
                return Json{{"result", c->claimEnrollment(callArgument(r))}};
              }));
  server.Post("/deviceApi/v1/device/policy", answering([c](const httplib::Request& r) {
                const DeviceCredentials who = authenticated(*c, r);
                return c->devicePolicy(who, jsonBody(r));
              }));
  server.Post("/deviceApi/v1/device/bypass", answering([c](const httplib::Request& r) {
                const DeviceCredentials who = authenticated(*c, r);
                return c->deviceBypass(who, jsonBody(r));
              }));
  server.Post("/deviceApi/v1/device/status", answering([c](const httplib::Request& r) {
                const DeviceCredentials who = authenticated(*c, r);
                return c->deviceStatus(who, jsonBody(r));
              }));
  server.Post("/deviceApi/v1/device/time-request", answering([c](const httplib::Request& r) {
                const DeviceCredentials who = authenticated(*c, r);
                return c->deviceTimeRequest(who, jsonBody(r));
              }));

  server.Get("/", page);
  server.Get("/admin", page);
  server.Get("/admin/api/state", answering([c](const httplib::Request&) { return c->state(); }));
  server.Get("/admin/api/enrollments",
             answering([c](const httplib::Request&) { return c->pendingEnrollments(); }));
  server.Get("/admin/api/events", answering([c](const httplib::Request&) { return c->events(); }));
  server.Get("/admin/api/reports",
             answering([c](const httplib::Request&) { return c->reports(); }));
  server.Get("/admin/api/time-requests",
             answering([c](const httplib::Request&) { return c->timeRequests(); }));

  server.Post(R"(/admin/api/enrollments/([^/]+)/claim)", answering([c](const httplib::Request& r) {
                const Json body = jsonBody(r);
                const std::string childName =
                    json::requiredString(json::object(body, "body"), "childName");
                return c->claim(r.matches[1], childName);
              }));
  server.Post(R"(/admin/api/devices/([^/]+)/policy)", answering([c](const httplib::Request& r) {
                return c->setPolicy(r.matches[1], jsonBody(r));
              }));
  server.Post(R"(/admin/api/devices/([^/]+)/grant)", answering([c](const httplib::Request& r) {
                const Json body = jsonBody(r);
                return c->grant(r.matches[1],
                                json::requiredInt64(json::object(body, "body"), "minutes"));
              }));
  server.Post(R"(/admin/api/devices/([^/]+)/remove)", answering([c](const httplib::Request& r) {
                jsonBody(r);
                c->remove(r.matches[1]);
                return Json{{"ok", true}};
              }));
  server.Post(R"(/admin/api/time-requests/([^/]+)/answer)",
              answering([c](const httplib::Request& r) {
                const Json body = jsonBody(r);
                const Json& o = json::object(body, "body");
                return c->answerTimeRequest(r.matches[1], json::requiredBool(o, "approve"),
                                            json::optionalInt64(o, "minutes"));
              }));
}

}  // namespace zavel::devcloud
