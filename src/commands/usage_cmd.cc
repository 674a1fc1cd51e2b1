// The `usage` command: the tokens and the estimated cost of the session logs, grouped by day,
// week, month, session, project or model, read offline with the counting `sync` registers.
#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/memory_policy.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/terminal.h"
#include "base/time.h"
#include "commands/handlers.h"
#include "config/config.h"
#include "pricing/prices.h"
#include "session/find_files.h"
#include "session/summary_cache.h"
#include "session/transcript_render.h"
#include "session/usage.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wendry {
namespace {

enum class GroupBy { kDay, kWeek, kMonth, kSession, kProject, kModel };

struct Grouping {
  std::string_view word;  // the --by value, and the key of a JSON row
  std::string_view heading;
  GroupBy by;
};

constexpr std::array<Grouping, 6> kGroupings = {{
    {"day", "Day", GroupBy::kDay},
    {"week", "Week", GroupBy::kWeek},
    {"month", "Month", GroupBy::kMonth},
    {"session", "Session", GroupBy::kSession},
    {"project", "Project", GroupBy::kProject},
    {"model", "Model", GroupBy::kModel},
}};

struct UsageOptions {
  std::string by = "day";
  std::string since;
  std::string until;
  std::string project;
  bool json = false;
};

// Days are counted from 1970-01-01 in the proleptic Gregorian calendar (day 0 a Thursday).
// A reply without a time has no day.
constexpr int64_t kNoDay = std::numeric_limits<int64_t>::min();

// The day of `t` in the local time zone (TZ).
int64_t localDay(const Time& t) {
  if (t.IsZero()) {
    return kNoDay;
  }
  std::time_t seconds = static_cast<std::time_t>(t.unix_seconds);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) {
    return kNoDay;
  }
  return DaysFromCivil(int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday);
}

// Day numbers of the slots of usage rows (UsageSlotOf), each slot converted once: a tree of
// logs holds many rows of few slots.
class LocalDays {
 public:
  // Return `rows` (by slot) summed per local day and model, in order of day, then model.
  std::vector<UsageRow> Rows(const std::vector<UsageRow>& rows) {
    std::vector<UsageRow> out;
    for (const UsageRow& row : rows) {
      int64_t day = dayOf(row.period);
      auto it = std::find_if(out.begin(), out.end(), [&](const UsageRow& r) {
        return r.period == day && r.model == row.model;
      });
      if (it == out.end()) {
        out.push_back({day, row.model, {}});
        it = out.end() - 1;
      }
      it->tokens += row.tokens;
    }
    std::sort(out.begin(), out.end(), [](const UsageRow& a, const UsageRow& b) {
      return std::tie(a.period, a.model) < std::tie(b.period, b.model);
    });
    return out;
  }

 private:
  int64_t dayOf(int64_t slot) {
    auto [it, added] = days_.try_emplace(slot, 0);
    if (added) {
      it->second = localDay(UsageSlotStart(slot));
    }
    return it->second;
  }
  std::unordered_map<int64_t, int64_t> days_;
};

// Where a log sits: `<project>/<session>.jsonl`, or a sub-agent's
// `<project>/<session>/subagents/agent-<id>.jsonl`, which counts with its session. An older
// sub-agent log beside the sessions, `<project>/agent-<id>.jsonl`, names no session of its
// own and stands for itself.
struct LogPlace {
  std::string project;
  std::string session;
};

LogPlace placeOf(const std::string& path) {
  std::string absolute = AbsPath(path).value_or(path);
  std::string dir = DirName(absolute);
  std::string name = BaseName(absolute);
  if (BaseName(dir) == "subagents") {
    std::string session_dir = DirName(dir);
    return {BaseName(DirName(session_dir)), BaseName(session_dir)};
  }
  if (name.ends_with(".jsonl")) {
    name.resize(name.size() - 6);
  }
  return {BaseName(dir), name};
}

// One row of the report.
struct Group {
  std::string label;    // the day, week, month, session, project or model
  std::string project;  // the session's, when grouped by session
  TokenSums tokens;
  Cost cost;
  std::set<std::string> models;
};

struct Report {
  std::vector<Group> groups;  // in order of label, then project
  Group total;
  std::set<std::string> unknown_models;  // named in the logs, not priced
  bool failed = false;                   // a log could not be read
};

// The label of `row` of the log at `place` in the report grouped `by`.
std::string labelOf(GroupBy by, const UsageRow& row, const LogPlace& place) {
  if (row.period == kNoDay && (by == GroupBy::kDay || by == GroupBy::kWeek ||
                               by == GroupBy::kMonth)) {
    return "(no date)";
  }
  switch (by) {
    case GroupBy::kDay:
      return FormatDay(row.period);
    case GroupBy::kWeek: {
      // Weeks start on Monday; day 0 was a Thursday.
      int64_t weekday = ((row.period + 3) % 7 + 7) % 7;
      return FormatDay(row.period - weekday);
    }
    case GroupBy::kMonth:
      return FormatDay(row.period).substr(0, 7);
    case GroupBy::kSession:
      return place.session;
    case GroupBy::kProject:
      return place.project;
    case GroupBy::kModel:
      return row.model;
  }
  return {};
}

Report buildReport(const std::vector<SessionLog>& files, GroupBy by, std::optional<int64_t> since,
                   std::optional<int64_t> until, const PriceTable& prices) {
  // Each log is summed per quarter hour of UTC and model (from the cache when it did not
  // change), then per local day and model, and the sums are merged in file order, so the
  // report does not depend on which thread read what.
  std::vector<Result<std::vector<UsageRow>>> per_file = ReadLogsUsageBySlot(files);
  LocalDays days;
  for (auto& rows : per_file) {
    if (rows) {
      *rows = days.Rows(*rows);
    }
  }

  Report report;
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!per_file[i]) {
      PrintShown(stderr, "Warning: failed to read {}: {}\n", files[i].path,
                 per_file[i].error().message);
      report.failed = true;
      continue;
    }
    // Only a report by session or project names the log's place.
    LogPlace place;
    if (by == GroupBy::kSession || by == GroupBy::kProject) {
      place = placeOf(files[i].path);
    }
    for (const UsageRow& row : *per_file[i]) {
      if ((since || until) &&
          (row.period == kNoDay || (since && row.period < *since) || (until && row.period > *until))) {
        continue;
      }
      Cost cost;
      if (const ModelPrice* price = prices.Find(row.model)) {
        cost = CostOf(*price, row.tokens.Value());
      } else if (row.model != kSyntheticModel) {
        report.unknown_models.insert(row.model);
      }
      std::string project = by == GroupBy::kSession ? place.project : std::string();
      auto [it, added] = groups.try_emplace({labelOf(by, row, place), std::move(project)});
      Group& group = it->second;
      if (added) {
        group.label = it->first.first;
        group.project = it->first.second;
      }
      group.tokens += row.tokens;
      group.cost += cost;
      group.models.insert(row.model);
      report.total.tokens += row.tokens;
      report.total.cost += cost;
      report.total.models.insert(row.model);
    }
  }
  report.groups.reserve(groups.size());
  for (auto& [key, group] : groups) {
    report.groups.push_back(std::move(group));
  }
  return report;
}

void writeCounts(json::Writer& w, const Group& g) {
  ScanTokens t = g.tokens.Value();
  TokenSums all = g.tokens;
  w.Key("input_tokens").Int(t.input);
  w.Key("output_tokens").Int(t.output);
  w.Key("cache_creation_tokens").Int(t.cache_creation);
  w.Key("cache_read_tokens").Int(t.cache_read);
  SaturatingSum total = all.input;
  total += all.output;
  total += all.cache_creation;
  total += all.cache_read;
  w.Key("total_tokens").Int(total.Value());
  w.Key("cost_usd").Raw(JSONDollars(g.cost));
}

void writeModels(json::Writer& w, const std::set<std::string>& models) {
  w.BeginArray();
  for (const std::string& m : models) {
    w.String(m);
  }
  w.EndArray();
}

std::string reportJSON(const Report& report, const Grouping& grouping, const UsageOptions& o,
                       const PriceTable& prices, const std::string& prices_file) {
  json::Writer w(json::Indented());
  w.BeginObject();
  w.Key("by").String(grouping.word);
  if (!o.since.empty()) {
    w.Key("since").String(o.since);
  }
  if (!o.until.empty()) {
    w.Key("until").String(o.until);
  }
  if (!o.project.empty()) {
    w.Key("project").String(o.project);
  }
  w.Key("prices_date").String(prices.Date());
  if (!prices_file.empty()) {
    w.Key("prices_file").String(prices_file);
  }
  w.Key("rows").BeginArray();
  for (const Group& g : report.groups) {
    w.BeginObject();
    w.Key(grouping.word).String(g.label);
    if (grouping.by == GroupBy::kSession) {
      w.Key("project").String(g.project);
    }
    writeCounts(w, g);
    if (grouping.by != GroupBy::kModel) {
      w.Key("models");
      writeModels(w, g.models);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("totals").BeginObject();
  writeCounts(w, report.total);
  w.EndObject();
  w.Key("unknown_models");
  writeModels(w, report.unknown_models);
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

// `n` with a comma between each group of three digits: "1,234,567".
std::string withThousands(int64_t n) {
  std::string digits = std::to_string(n);
  size_t first = digits[0] == '-' ? 1 : 0;
  for (size_t i = digits.size(); i > first + 3; i -= 3) {
    digits.insert(i - 3, 1, ',');
  }
  return digits;
}

// SGR codes of the table's own.
constexpr std::string_view kBold = "1";
constexpr std::string_view kDim = "2";
constexpr std::string_view kWarn = "33";

std::string reportText(const Report& report, const Grouping& grouping, const PriceTable& prices,
                       const std::string& prices_file, const TextStyle& style) {
  auto shown = [&](std::string_view text) {
    return style.inert ? EscapeControls(text) : std::string(text);
  };
  auto styled = [&](std::string_view sgr, std::string text) {
    return style.color ? fmt::format("\x1b[{}m{}\x1b[0m", sgr, text) : text;
  };
  bool by_session = grouping.by == GroupBy::kSession;
  auto modelLabel = [](const std::string& model) {
    return model.empty() ? std::string("(none)") : model;
  };

  // Cells of each line: the label (and the session's project), then the right-aligned numbers.
  using Line = std::vector<std::string>;
  std::vector<Line> lines;
  lines.push_back({std::string(grouping.heading)});
  if (by_session) {
    lines.back().push_back("Project");
  }
  for (std::string_view h : {"Input", "Output", "Cache create", "Cache read", "Cost (USD)"}) {
    lines.back().emplace_back(h);
  }
  auto addLine = [&](std::string label, std::string project, const Group& g) {
    Line line = {std::move(label)};
    if (by_session) {
      line.push_back(std::move(project));
    }
    ScanTokens t = g.tokens.Value();
    for (int64_t n : {t.input, t.output, t.cache_creation, t.cache_read}) {
      line.push_back(withThousands(n));
    }
    line.push_back("$" + FormatDollars(g.cost, 2));
    lines.push_back(std::move(line));
  };
  for (const Group& g : report.groups) {
    std::string label = grouping.by == GroupBy::kModel ? modelLabel(g.label) : g.label;
    addLine(shown(label), shown(g.project), g);
  }
  addLine("Total", "", report.total);

  size_t label_cells = by_session ? 2 : 1;
  std::vector<size_t> widths(lines[0].size(), 0);
  for (const Line& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayColumns(line[i]));
    }
  }
  auto render = [&](const Line& line) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      std::string pad(widths[i] - DisplayColumns(line[i]), ' ');
      if (i > 0) {
        text += "  ";
      }
      text += i < label_cells ? line[i] + (i + 1 < line.size() ? pad : "") : pad + line[i];
    }
    return text;
  };
  size_t rule_width = 0;
  for (size_t w : widths) {
    rule_width += w;
  }
  rule_width += 2 * (widths.size() - 1);

  std::string out = styled(kBold, render(lines[0])) + "\n";
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    out += render(lines[i]) + "\n";
  }
  out += styled(kDim, std::string(rule_width, '-')) + "\n";
  out += styled(kBold, render(lines.back())) + "\n";
  std::string source =
      prices_file.empty() ? "built-in prices" : "prices from " + shown(prices_file);
  out += styled(kDim, fmt::format("Estimated cost in US dollars at the {} of {}.", source,
                                  prices.Date())) +
         "\n";
  if (!report.unknown_models.empty()) {
    std::string names;
    for (const std::string& m : report.unknown_models) {
      names += (names.empty() ? "" : ", ") + shown(modelLabel(m));
    }
    out += styled(kWarn, "Models without a price, costed at $0: " + names) + "\n";
  }
  return out;
}

// The price table: the user's own file when there is one, else the one built in. Sets `file`
// to the path read, empty for the built-in table.
Result<PriceTable> loadPrices(std::string& file) {
  auto dir = UserConfigDir();
  if (dir) {
    std::string path = JoinPath(JoinPath(*dir, "wendry"), "prices.json");
    auto table = PriceTable::Load(path);
    if (table) {
      file = path;
      return table;
    }
    if (table.error().kind != ErrorKind::kNotFound) {
      return std::unexpected(table.error());
    }
  }
  file.clear();
  return PriceTable::BuiltIn();
}

constexpr std::string_view kByHelp =
    "Group by day, week (weeks start on Monday), month, session, project or model";

}  // namespace

int runUsageCmd(Args args) {
  UsageOptions o;
  OptionParser parser("usage");
  parser.String("by", &o.by, std::string(kByHelp));
  parser.String("since", &o.since, "Count from this day on (YYYY-MM-DD, local time)");
  parser.String("until", &o.until, "Count up to this day, itself included (YYYY-MM-DD, local time)");
  parser.String("project", &o.project,
                "Count only the project of this name (its directory under projects/)");
  parser.Bool("json", &o.json, "Output as JSON");
  parser.Operands("the path", "PATH");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  const Grouping* grouping = nullptr;
  for (const Grouping& g : kGroupings) {
    if (g.word == o.by) {
      grouping = &g;
    }
  }
  if (grouping == nullptr) {
    PrintShown(stderr,
               "Error: invalid --by \"{}\": give day, week, month, session, project or model\n",
               o.by);
    return 2;
  }
  std::optional<int64_t> since, until;
  for (auto [name, text, day] : {std::tuple{"since", &o.since, &since},
                                 std::tuple{"until", &o.until, &until}}) {
    if (text->empty()) {
      continue;
    }
    *day = DayNumber(*text);
    if (!*day) {
      PrintShown(stderr, "Error: invalid --{} \"{}\": expected a date as YYYY-MM-DD\n", name,
                 *text);
      return 2;
    }
  }
  if (parser.Args().size() > 1) {
    fmt::print(stderr, "Error: give one path at most\n");
    return 2;
  }

  std::string base;
  if (!parser.Args().empty()) {
    base = parser.Args()[0];
  } else {
    auto claude_dir = GetClaudeDir();
    if (!claude_dir) {
      PrintShown(stderr, "Error: {}\n", claude_dir.error().message);
      return 1;
    }
    base = *claude_dir + "/projects";
  }
  std::string prices_file;
  auto prices = loadPrices(prices_file);
  if (!prices) {
    PrintShown(stderr, "Error: {}\n", prices.error().message);
    return 1;
  }
  auto found = FindSessionLogs(base);
  if (!found) {
    PrintShown(stderr, "Error finding session files: {}\n", found.error().message);
    return 1;
  }
  std::vector<SessionLog> files = std::move(*found);
  if (!o.project.empty()) {
    std::erase_if(files, [&](const SessionLog& f) { return placeOf(f.path).project != o.project; });
  }

  ::tzset();
  // Thousands of logs, some with lines of megabytes, pass through the readers' buffers.
  PreferLargePages();
  Report report = buildReport(files, grouping->by, since, until, *prices);
  std::string text = o.json ? reportJSON(report, *grouping, o, *prices, prices_file)
                            : reportText(report, *grouping, *prices, prices_file,
                                         TextStyleFor(STDOUT_FILENO));
  if (auto r = WriteStdout(text); !r) {
    PrintShown(stderr, "Error: {}\n", r.error().message);
    return 1;
  }
  return report.failed ? 1 : 0;
}

}  // namespace wendry
