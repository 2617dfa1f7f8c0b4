// kv-hostemu: a host emulator for plugin developers and operators. Starts the
// plugin executable the way the dashboard host does, checks its handshake
// line, runs the calls named on the command line over the plugin's socket,
// prints the answers and shuts the plugin down through the controller.
//
// The data source's password is read from the environment or a file, never
// from the command line (where any user could read it in the process list),
// and it is never printed.

#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hostemu/client.h"
#include "hostemu/plugin_process.h"

namespace {

// Turns the command line into one plugin run: global options fill the data source settings and
// start options, then each command word collects the options after it. main splits the whole line
// before it starts a process, but the options of a query are checked only when RunQuery reaches
// them. The commands run in order through one Client on one plugin process; a failed command is
// reported and remembered while the later ones still run. Shutdown and Wait follow, and the exit
// code combines the command results with the plugin's own exit status.
constexpr const char* kUsage = R"(usage: kv-hostemu [options] COMMAND [command options] [COMMAND ...]

Starts the plugin through the host handshake, runs the commands in order on
one plugin process, prints the answers and shuts the plugin down. While a
standalone server (the plugin run by hand with -standalone) serves from the
executable's directory, the started copy points at it over TCP: the calls go
to the standalone server, and only the copy is ended at the end.

Options (environment fallbacks in brackets):
  --plugin PATH         plugin executable [KV_HOSTEMU_PLUGIN]
  --url HOST:PORT       database address [KV_HOSTEMU_URL]
  --user NAME           database user [KV_HOSTEMU_USER]
  --database NAME       database name [KV_HOSTEMU_DATABASE]
  --password-file PATH  file whose first line is the password
                        [KV_HOSTEMU_PASSWORD holds the password itself]
  --ds-id N             data source id (default 1)
  --plugin-log PATH     append the plugin's log lines to PATH ("-": stderr;
                        default: discard them)
  --max-rows N          rows printed per frame (default 20, -1: all)

Commands:
  query --sql SQL [--sql SQL ...]   one data request; each --sql is one query
        (refIds A, B, ...). Per query (applies to the latest --sql):
          --format table|time_series|logs|traces|multi|N (default table)
          --fill-mode JSON   e.g. '{"Mode":1,"Value":0}'
          --ref-id ID
        Per request:
          --from T --to T    now, now-6h, epoch ms or RFC 3339 (default now-24h, now)
          --interval D       e.g. 1m (default 1m); --max-data-points N (default 1000)
          --response arrow|json  frame encoding asked for (default arrow)
          --out PREFIX       write each frame's raw bytes to PREFIX-<refId>-<n>.<ext>
  health                            check the data source's health
  resource --path P [--method M] [--body TEXT]
  metrics [--grep TEXT]             the metrics text (lines containing TEXT)
)";

// Options keep their order and may repeat, because in a query --format, --fill-mode and --ref-id
// act on the --sql before them; a map would lose that.
struct Command {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;  // in order
};

bool IsCommand(const std::string& s) { return s == "query" || s == "health" || s == "resource" || s == "metrics"; }

// A variable that is set but empty yields the empty string; only an unset one falls back to `def`.
std::string EnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : def;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The fixed result 1 serves three kinds of caller: main returns it as the exit code, adds 1 for
// usage errors (exit code 2), and code that needs a bool writes `Fail(...) == 0`, which prints the
// message and yields false.
int Fail(const std::string& msg) {
  std::cerr << "kv-hostemu: " << msg << "\n";
  return 1;
}

// Replaces an existing file. A path that cannot be opened puts the stream in its fail state, so
// the result is false.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Runs one query command; false when the call itself failed.
bool RunQuery(hostemu::Client& client, const hostemu::DataSourceSettings& ds, const Command& cmd, int64_t max_rows) {
  std::vector<hostemu::QuerySpec> queries;
  hostemu::QuerySpec defaults;
  // Read once, so that relative --from and --to values in one request are measured from the same
  // instant.
  int64_t now = NowMs();
  defaults.from_ms = now - 86'400'000;
  defaults.to_ms = now;
  defaults.interval_ms = 60'000;
  pluginv2::DataFrameFormat format = pluginv2::ARROW;
  std::string out_prefix;
  // Per-query options before the first --sql land in `defaults` and are copied into the queries
  // that follow; later ones change only the latest query. `--format logs --sql X --sql Y --format
  // table` sends X as logs and Y as table.
  auto current = [&]() -> hostemu::QuerySpec& { return queries.empty() ? defaults : queries.back(); };
  // Per-request options are held apart until all options are read and then written to every query,
  // so their place relative to --sql does not matter. An empty optional leaves the default in
  // force.
  std::optional<int64_t> from, to, interval, max_points;
  for (const auto& [k, v] : cmd.options) {
    if (k == "--sql") {
      hostemu::QuerySpec q = defaults;
      q.sql = v;
      // The refId comes from the number of queries so far: 0 gives A, 25 gives Z, 26 gives A1 and
      // 52 gives A2. This overwrites a --ref-id given before the first --sql; one given after the
      // --sql replaces the generated id.
      q.ref_id = std::string(1, static_cast<char>('A' + queries.size() % 26));
      if (queries.size() >= 26) q.ref_id += std::to_string(queries.size() / 26);
      queries.push_back(std::move(q));
    } else if (k == "--format") {
      current().format = v;
    } else if (k == "--fill-mode") {
      current().fill_mode_json = v;
    } else if (k == "--ref-id") {
      current().ref_id = v;
    } else if (k == "--from" || k == "--to") {
      auto t = hostemu::ParseTimeArg(v, now);
      if (!t.ok()) return Fail(t.error().Message()) == 0;
      (k == "--from" ? from : to) = *t;
    } else if (k == "--interval") {
      auto d = hostemu::ParseDurationMs(v);
      if (!d.ok()) return Fail(d.error().Message()) == 0;
      interval = *d;
    } else if (k == "--max-data-points") {
      max_points = std::atoll(v.c_str());
    } else if (k == "--response") {
      if (v != "arrow" && v != "json") return Fail("--response must be arrow or json") == 0;
      format = v == "json" ? pluginv2::JSON : pluginv2::ARROW;
    } else if (k == "--out") {
      out_prefix = v;
    } else {
      return Fail("query: unknown option " + k) == 0;
    }
  }
  if (queries.empty()) return Fail("query: at least one --sql is needed") == 0;
  for (auto& q : queries) {
    if (from) q.from_ms = *from;
    if (to) q.to_ms = *to;
    if (interval) q.interval_ms = *interval;
    if (max_points) q.max_data_points = *max_points;
  }
  auto resp = client.QueryData(hostemu::MakeQueryDataRequest(ds, queries, format));
  if (!resp.ok()) return Fail("query: " + resp.error().Message()) == 0;
  for (const auto& q : queries) {
    // Looking each refId up prints the answers in command-line order, whatever the order of the
    // map. A missing entry is reported but does not fail the command.
    auto it = resp->responses().find(q.ref_id);
    if (it == resp->responses().end()) {
      std::cout << "== " << q.ref_id << " ==  no response\n";
      continue;
    }
    std::cout << hostemu::FormatDataResponse(q.ref_id, it->second, max_rows);
    if (!out_prefix.empty()) {
      for (int i = 0; i < it->second.frames_size(); ++i) {
        // Frames are numbered from 1, so prefix `out` and query A give out-A-1.arrow first. The
        // extension follows the format the response reports, not the one requested.
        std::string path = out_prefix + "-" + q.ref_id + "-" + std::to_string(i + 1) +
                           (it->second.format() == pluginv2::JSON ? ".json" : ".arrow");
        if (!WriteFile(path, it->second.frames(i))) return Fail("cannot write " + path) == 0;
        std::cout << "wrote " << path << "\n";
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hostemu::DataSourceSettings ds;
  // Environment values are stored first so that the options parsed below override them.
  ds.url = EnvOr("KV_HOSTEMU_URL", "");
  ds.user = EnvOr("KV_HOSTEMU_USER", "");
  ds.database = EnvOr("KV_HOSTEMU_DATABASE", "");
  ds.password = EnvOr("KV_HOSTEMU_PASSWORD", "");
  hostemu::StartOptions start;
  start.executable = EnvOr("KV_HOSTEMU_PLUGIN", "");
  int64_t max_rows = 20;

  size_t i = 0;
  // Shares `i` with the option loop: taking a value moves `i` onto it, and the loop's own ++i then
  // steps to the next option. A value that equals a command word, as in `--user health`, is
  // therefore not taken for a command.
  auto value = [&](const std::string& opt) -> std::optional<std::string> {
    if (i + 1 >= args.size()) {
      Fail(opt + " needs a value");
      return std::nullopt;
    }
    return args[++i];
  };
  for (; i < args.size() && !IsCommand(args[i]); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Refused before value() runs, and the message does not repeat the argument that followed.
    if (a == "--password") return Fail("the password is read from KV_HOSTEMU_PASSWORD or --password-file only");
    auto v = value(a);
    if (!v) return 2;
    if (a == "--plugin") {
      start.executable = *v;
    } else if (a == "--url") {
      ds.url = *v;
    } else if (a == "--user") {
      ds.user = *v;
    } else if (a == "--database") {
      ds.database = *v;
    } else if (a == "--password-file") {
      std::ifstream in(*v);
      if (!in) return Fail("cannot read the password file");
      // Keeps the first line without its newline. It replaces a password from the environment,
      // even when the file is empty.
      std::getline(in, ds.password);
    } else if (a == "--ds-id") {
      ds.id = std::atoll(v->c_str());
    } else if (a == "--plugin-log") {
      start.stderr_path = *v;
    } else if (a == "--max-rows") {
      max_rows = std::atoll(v->c_str());
    } else {
      std::cerr << kUsage;
      return Fail("unknown option " + a) + 1;
    }
  }
  std::vector<Command> commands;
  for (; i < args.size(); ++i) {
    if (IsCommand(args[i])) {
      commands.push_back({args[i], {}});
      continue;
    }
    // commands.back() is valid here: the option loop stopped at a command word or at the end, so
    // the first argument this loop sees is a command. The value is skipped along with its option,
    // so a value such as `health` does not open a new command.
    if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) return Fail("bad argument " + args[i]) + 1;
    commands.back().options.emplace_back(args[i], args[i + 1]);
    ++i;
  }
  if (commands.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (start.executable.empty()) return Fail("no plugin executable (--plugin or KV_HOSTEMU_PLUGIN)");

  auto proc = hostemu::PluginProcess::Start(start);
  if (!proc.ok()) return Fail("start plugin: " + proc.error().Message());
  const auto& line = (*proc)->handshake();
  std::cout << "plugin started: pid " << (*proc)->pid() << ", " << line.network << " socket " << line.address
            << ", protocol " << line.protocol << " v" << line.app_version << "\n";
  hostemu::Client client((*proc)->Channel());

  bool ok = true;
  for (const Command& cmd : commands) {
    std::cout << "\n### " << cmd.name;
    for (const auto& [k, v] : cmd.options) std::cout << " " << k << " " << v;
    std::cout << "\n";
    if (cmd.name == "query") {
      // RunQuery stands left of && so that it runs even after an earlier command failed; `ok` can
      // go from true to false but not back.
      ok = RunQuery(client, ds, cmd, max_rows) && ok;
    } else if (cmd.name == "health") {
      auto h = client.CheckHealth(ds);
      if (!h.ok()) {
        ok = Fail("health: " + h.error().Message()) == 0 && ok;
        continue;
      }
      std::cout << "status: " << pluginv2::CheckHealthResponse::HealthStatus_Name(h->status()) << "\n"
                << "message: " << h->message() << "\n";
      if (!h->jsondetails().empty()) std::cout << "details: " << h->jsondetails() << "\n";
    } else if (cmd.name == "resource") {
      // When an option is repeated, its last value wins.
      std::string method = "GET", path, body;
      for (const auto& [k, v] : cmd.options) {
        if (k == "--path") path = v;
        if (k == "--method") method = v;
        if (k == "--body") body = v;
      }
      auto r = client.CallResource(ds, method, path, body);
      if (!r.ok()) {
        ok = Fail("resource: " + r.error().Message()) == 0 && ok;
        continue;
      }
      std::cout << "code: " << r->code << "\n";
      for (const auto& [k, v] : r->headers) std::cout << k << ": " << v << "\n";
      std::cout << "body: " << r->body << "\n";
    } else if (cmd.name == "metrics") {
      std::string grep;
      for (const auto& [k, v] : cmd.options) {
        if (k == "--grep") grep = v;
      }
      auto m = client.CollectMetrics();
      if (!m.ok()) {
        ok = Fail("metrics: " + m.error().Message()) == 0 && ok;
        continue;
      }
      std::istringstream in(*m);
      std::string l;
      while (std::getline(in, l)) {
        // The filter is a plain, case-sensitive substring, not a pattern.
        if (grep.empty() || l.find(grep) != std::string::npos) std::cout << l << "\n";
      }
    }
  }

  std::cout << "\n### shutdown\n";
  // Shutdown only asks the plugin to stop; Wait collects the exit. A failed request still goes on
  // to Wait, so an exit status is reported if there is one.
  if (base::Error err = (*proc)->Shutdown()) ok = Fail(err.Message()) == 0 && ok;
  auto st = (*proc)->Wait(std::chrono::seconds(15));
  // Returning destroys `proc`, whose destructor kills the process that is still running.
  if (!st) return Fail("plugin did not exit after Shutdown");
  std::cout << "plugin exited with status " << *st << "\n";
  // A locator copy in front of a standalone server is killed, not stopped.
  bool clean = *st == 0 || ((*proc)->handshake().network == "tcp" && *st == 128 + SIGKILL);
  return ok && clean ? 0 : 1;
}
