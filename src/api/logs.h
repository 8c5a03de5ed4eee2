// /api/logs: the diagnostic history, so the admin page can show what the
// server did without access to its console.
#pragma once

#include "core/log.h"
#include "http/http.h"

namespace veltrano::server {

// GET only. {"capacity":1000,"entries":[{"id","time","message"}...],"startedAt"}.
void handleLogs(const core::serverLogs& logs, const Request& req, Response& res);

}  // namespace veltrano::server
