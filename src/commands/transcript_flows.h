// The flows of `transcript --lessons` and `transcript --blog`: asking `claude` about
// sessions and sending what it proposes to the service.
#pragma once

#include <string>
#include <vector>

namespace wendry {

// Return the rules the user already has; empty on any failure.
std::vector<std::string> fetchExistingRules();

// Run the lessons flow over `text` (the existing rules already fetched) and return the exit
// status. Standard output carries only the result.
int RunLessonsFlow(const std::string& text, int sessions_analyzed, bool json_output, bool push,
                   const std::vector<std::string>& existing);

// Reorder `files` newest first by modification time in whole seconds, as `transcript` lists a
// directory's sessions (and `search` its hits).
void sortFilesByModTime(std::vector<std::string>& files);

// The whole `transcript --blog` flow for one log; returns the exit status.
int runBlogGeneration(const std::string& path);

}  // namespace wendry
