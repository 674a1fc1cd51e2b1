// The dashboard's pages of a user's own records: projects with their rules, posts with an
// editor whose preview is rendered here, and the account (its archive, its deletion). Every
// text from outside is escaped; every form carries the frame's CSRF token.
#pragma once

#include "server/pages.h"

#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// Each of `projects` with its rules, then the global rules, each rule with a link to edit it
// and a button that deletes it (after a question). `rules` as ListAllRules gives them.
std::string ProjectsPage(const PageFrame& frame, const std::vector<Project>& projects,
                         const std::vector<Rule>& rules);

// The form that edits `rule`, holding `content`; `error` shown when set.
std::string RuleEditPage(const PageFrame& frame, const Rule& rule, std::string_view content,
                         std::string_view error);

// The posts, newest first: title, draft or published, date, tags.
std::string PostsPage(const PageFrame& frame, const std::vector<Post>& posts);

// One post: its Markdown rendered, a link to edit it and a button that deletes it.
std::string PostPage(const PageFrame& frame, const Post& post);

// The editor of `post` (its id, holding the members as typed); `error` shown when set; with
// `preview`, the content rendered below the form as the post page would show it.
std::string PostEditPage(const PageFrame& frame, const Post& post, std::string_view error,
                         bool preview);

// Tags as the editor shows them: "a, b".
std::string TagsText(const std::optional<std::vector<std::string>>& tags);
// Tags as typed in the editor: split at commas, trimmed, empty ones left out.
std::vector<std::string> ParseTags(std::string_view text);

// The account: a link to the archive of everything, and the form that deletes it all, where
// the user types their name to confirm; `error` shown when set.
std::string AccountPage(const PageFrame& frame, std::string_view error);

}  // namespace wendry::server
