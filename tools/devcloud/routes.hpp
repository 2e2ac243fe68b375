#pragma once
// The local reference cloud over HTTP: the device API at the paths the device client
// posts to, the parent's JSON interface under "/admin/api/", and the parent's page at
// "/admin" (and "/").

#include <httplib.h>

#include <cstddef>

#include "tools/devcloud/dev_cloud.hpp"

namespace zavel::devcloud {

// Device API:
//   POST /beginEnrollment, /claimEnrollment          {"data": {...}} -> {"result": {...}}
//   POST /deviceApi/v1/device/{policy,bypass,status,time-request}
//        with X-Zavel-Device and X-Zavel-Key         -> a JSON object; 410 for an unknown device
// Parent (JSON in and out; POSTs must be Content-Type application/json):
//   GET  /admin/api/state | enrollments | events | reports | time-requests
//   POST /admin/api/enrollments/<id>/claim            {"childName": "Ana"}
//   POST /admin/api/devices/<id>/policy               a policy document (version set by the cloud)
//   POST /admin/api/devices/<id>/grant                {"minutes": 30}
//   POST /admin/api/devices/<id>/remove               {}   (the device's calls get 410 from now on)
//   POST /admin/api/time-requests/<id>/answer         {"approve": true, "minutes": 15 (optional)}
// Errors are {"error": "<reason>"} with the status of the failure; a body larger than
// kMaxRequestBody is 413, with a Content-Length or chunked. `cloud` must outlive the server.
// Far above the largest policy a parent could write, far below what would hurt.
inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;

void addRoutes(httplib::Server& server, DevCloud& cloud);

}  // namespace zavel::devcloud
