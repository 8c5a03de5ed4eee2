// Captures left running by a previous server process. ffmpeg runs in its
// own process group, so when the server is killed outright its captures
// live on, writing files the new process will either resume or close.
// Before recovery they are found by the output file they write and
// interrupted (so each still finalises its file), then killed if they
// linger.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace veltrano::recording {

// Processes whose argument list names one of `outPaths` exactly and whose
// program is ffmpeg. Read from /proc.
std::vector<pid_t> findOrphanCaptures(const std::vector<std::string>& outPaths);

// Interrupts them, waits up to `grace` for them to go, then kills the rest.
// Returns how many were found.
std::size_t stopOrphanCaptures(const std::vector<std::string>& outPaths,
                               std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace veltrano::recording
