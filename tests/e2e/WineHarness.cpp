// SPDX-License-Identifier: Zlib
#include "WineHarness.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "TestPackages.h"

namespace e2e {

namespace {


// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so Collect
// finds no exit code and no trace lines for a run that wrote nothing.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs command through the shell and returns its exit status (0 to 255), or -1 when the shell did
// not exit normally, for example when it was killed by a signal.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wine's loader for 64-bit programs.  `wine` is the 32-bit loader, which
// here runs under QEMU only to hand a 64-bit program on to this one.
const char* const kWine64 = "/usr/lib/wine/wine64";

// The trailing space lets a program name follow directly. WINEDEBUG=-all keeps setup commands
// quiet, unlike LaunchCommand, which turns the relay and exec traces on.
std::string WineEnvironment(const fs::path& prefix = PrefixPath()) {
    return "WINEPREFIX=" + ShellQuote(prefix.string()) + " WINEDEBUG=-all WINEARCH=win64 ";
}

// Seconds on the steady clock. Only differences between two calls mean anything, as used for run
// durations and timeouts.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Relay lines look like
//   Call user32.MessageBoxW(00000000,1400..., L"text",00c8... L"caption",00000010) ret=...
// with backslashes and quotes escaped.
std::string TakeQuoted(const std::string& line, size_t& at) {
    std::string out;
    // Searches from at, so a second call continues after the first string: ParseTrace takes the
    // text and then the caption this way. When no L" remains, at becomes npos and the result is
    // empty.
    at = line.find("L\"", at);
    if (at == std::string::npos) return out;
    at += 2;
    while (at < line.size() && line[at] != '"') {
        // An escaped character is kept as itself except n, which becomes a newline. For example,
        // L"a\"b\\c" yields a"b\c.
        if (line[at] == '\\' && at + 1 < line.size()) {
            ++at;
            out += line[at] == 'n' ? '\n' : line[at];
        } else {
            out += line[at];
        }
        ++at;
    }
    // Leaves at one past the closing quote, where the next search or argument scan goes on.
    ++at;
    return out;
}

// The value after "key=" on an exec trace line: an L"..." string or a bare word.
std::string TraceValue(const std::string& line, const std::string& key) {
    // The leading space keeps a key from matching the tail of a longer key name. The skip of
    // key.size() + 2 passes the space and the '=': for "verb", " verb=" is 6 characters.
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    if (line.compare(at, 2, "L\"") == 0) return TakeQuoted(line, at);
    const size_t end = line.find(' ', at);
    // A bare word runs to the next space or to the end of the line, so "(null)" and "0x00000005"
    // come back unchanged.
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The arguments of a relay line "Call X.F(a,0032fa3c L"b",c) ret=...": the
// string (unescaped) for one that has an L"..." string, else its text.
std::vector<std::string> RelayArguments(const std::string& line) {
    size_t at = line.find('(');
    if (at == std::string::npos) return {};
    // Starts with one empty slot, so the first argument has somewhere to go before any comma is
    // seen.
    std::vector<std::string> arguments(1);
    bool quoted = false;
    for (++at; at < line.size() && line[at] != ')'; ++at) {
        if (line.compare(at, 2, "L\"") == 0) {
            // Replaces whatever was gathered for this argument (such as the pointer "0032fa3c"). A
            // comma inside the string does not split it, because TakeQuoted consumes the whole
            // string.
            arguments.back() = TakeQuoted(line, at);  // leaves at after the closing quote
            quoted = true;
            // Undoes the loop's ++at, since TakeQuoted already left at on the character after the
            // closing quote.
            --at;
        } else if (line[at] == ',') {
            arguments.emplace_back();
            quoted = false;
        } else if (!quoted && line[at] != ' ') {
            arguments.back() += line[at];
        }
    }
    return arguments;
}

// The low 32 bits of a relay argument in hexadecimal (a 64-bit process
// shows whatever the upper half of the register held).
std::string Low32(const std::string& hex) { return hex.substr(hex.size() > 8 ? hex.size() - 8 : 0); }

// Collects from Wine's stderr what the launcher did.  Every process Wine
// starts meanwhile writes there too; the launcher's administrator test is
// told from the engine's by its token: the launcher asks for its own (no
// token, "00000000"), the test engine passes one explicitly.
void ParseTrace(const std::string& errors, WineRun& run) {
    std::istringstream in(errors);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Call user32.MessageBoxW(") != std::string::npos) {
            WineMessage m;
            size_t at = 0;
            m.text = TakeQuoted(line, at);
            m.caption = TakeQuoted(line, at);
            // Searches for ')' only after the caption, so parentheses inside the text or caption
            // are not taken as the end of the call. The style is what lies between the last comma
            // and that ')': ",00000010)" gives "00000010".
            const size_t close = line.find(')', at);
            const size_t comma = line.rfind(',', close);
            if (comma != std::string::npos && close != std::string::npos)
                m.style = line.substr(comma + 1, close - comma - 1);
            run.messages.push_back(m);
        } else if (line.find("trace:exec:SHELL_execute mask=") != std::string::npos) {
            run.shellCalls.push_back({TraceValue(line, "mask"), TraceValue(line, "verb"), TraceValue(line, "file"),
                                      TraceValue(line, "parm"), TraceValue(line, "dir"), TraceValue(line, "show")});
        } else if (line.find("Call advapi32.CheckTokenMembership(00000000,") != std::string::npos) {
            ++run.administratorTests;
        } else if (line.find("Call KERNEL32.SetErrorMode(") != std::string::npos) {
            const auto arguments = RelayArguments(line);
            // SetErrorMode has a single argument, the mode, kept as its low 32 bits.
            run.errorModes.push_back(Low32(arguments.at(0)));
        } else if (line.find("Call KERNEL32.CreateProcessW(") != std::string::npos &&
                   line.find("CreateProcessW(00000000,") == std::string::npos) {
            const auto arguments = RelayArguments(line);
            // CreateProcessW's first two parameters are the application name and the command line,
            // and its sixth is the creation flags. Lines with fewer than six arguments are
            // dropped.
            if (arguments.size() >= 6) run.processCalls.push_back({arguments[0], arguments[1], Low32(arguments[5])});
        }
    }
}

// Builds one sh command line: change into the folder, set the Wine variables, then run the
// exit-code runner under a 120-second timeout with stdout and stderr sent to the given files.
std::string LaunchCommand(const fs::path& exe, const std::string& commandTail, const LaunchOptions& options,
                          const fs::path& out, const fs::path& err) {
    const fs::path folder = options.currentFolder.empty() ? exe.parent_path() : options.currentFolder;
    const fs::path prefix = options.prefix.empty() ? PrefixPath() : options.prefix;
    // The launcher's own command line reaches the runner through E2E_COMMAND_LINE. For example,
    // exe /w/t/setup.exe with tail /S gives "Z:\w\t\setup.exe" /S. +relay together with the
    // prefix's RelayInclude list and trace+exec produce the lines ParseTrace reads.
    std::string command = "cd " + ShellQuote(folder.string()) + " && WINEPREFIX=" + ShellQuote(prefix.string()) +
                          " WINEDEBUG=+relay,trace+exec E2E_COMMAND_LINE=" +
                          ShellQuote("\"" + WinePath(exe) + "\"" + (commandTail.empty() ? "" : " " + commandTail));
    if (options.user == User::StandardUser) command += " E2E_STANDARD_USER=1";
    if (options.hiddenWindowStation) command += " E2E_HIDDEN_WINDOW_STATION=1";
    bool display = false;
    for (const auto& [name, value] : options.environment) {
        // Names go in unquoted and values quoted, so a name must already be a valid shell word.
        command += " " + name + "=" + ShellQuote(value);
        display |= name == "DISPLAY";
    }
    // No display: MessageBoxW returns at once instead of waiting for a user.
    if (!display) command = "unset DISPLAY; " + command;
    return command + " timeout 120 " + kWine64 + " " + ShellQuote(RUNNER64_PATH) + " >" + ShellQuote(out.string()) + " 2>" +
           ShellQuote(err.string());
}

// The runner reports its exit code as decimal after "exitcode=" on stdout. stoul stops at the
// first non-digit. Without that marker, exited stays false and exitCode stays 0.
WineRun Collect(const fs::path& out, const fs::path& err, double seconds) {
    WineRun run;
    run.seconds = seconds;
    run.output = Slurp(out);
    run.errors = Slurp(err);
    ParseTrace(run.errors, run);
    const size_t at = run.output.find("exitcode=");
    if (at != std::string::npos) {
        run.exited = true;
        run.exitCode = static_cast<uint32_t>(std::stoul(run.output.substr(at + 9)));
    }
    // Removes the files so that a later run in the same folder cannot read this run's output.
    fs::remove(out);
    fs::remove(err);
    return run;
}

// Builds one .reg section with CRLF line ends. In .reg syntax, an empty value is written as - and
// deletes that value on import. The blank line after the section separates it from the next one.
std::string RegFileSection(const std::string& key, const std::map<std::string, std::string>& values) {
    std::string section = "[" + key + "]\r\n";
    for (const auto& [name, value] : values)
        section += "\"" + name + "\"=" + (value.empty() ? std::string("-") : "\"" + value + "\"") + "\r\n";
    return section + "\r\n";
}

// The output files sit beside exe, so two runs of programs in the same folder must not overlap.
// The shell's status is ignored: the exit code comes from the runner's output.
WineRun Run(const fs::path& exe, const std::string& commandTail, const LaunchOptions& options) {
    const fs::path folder = exe.parent_path();
    const fs::path out = folder / "runner.out", err = folder / "runner.err";
    const double start = Now();
    Shell(LaunchCommand(exe, commandTail, options, out, err));
    return Collect(out, err, Now() - start);
}

// Returns an empty string on success, otherwise the reason. Every missing build is listed in one
// message before any Wine step runs.
std::string PreparePrefix(const fs::path& prefix) {
    std::string problem;
    for (const fs::path& built : {Stub32().stub, Stub64().stub, Engine32Path(), Engine64Path()})
        if (!fs::exists(built)) problem += built.string() + " is missing (scripts/build-all.sh builds it). ";
    if (!problem.empty()) return problem;
    // Wine's 32-bit half runs under QEMU through binfmt_misc; without it
    // the product cannot be tested at all, and that must fail, not skip.
    if (Shell("/usr/lib/wine/wine --version >/dev/null 2>&1") != 0)
        return "Wine cannot run 32-bit programs here (/usr/lib/wine/wine does not start: is wine32:i386 "
               "installed and i386 registered with binfmt_misc?  scripts/setup.sh does both)";
    const std::string environment = WineEnvironment(prefix);
    // Named anew whenever what the preparation writes changes, so that a
    // prefix from an older build is prepared again.
    const fs::path ready = prefix / "e2e-ready-3";
    // The marker is written only after every step has succeeded, so a preparation that failed
    // part-way is done again by the next test process.
    if (!fs::exists(ready)) {
        fs::create_directories(prefix);
        if (Shell(environment + "wineboot -i >/dev/null 2>&1") != 0) return "wineboot failed to prepare " + prefix.string();
        // The relay trace shows each MessageBoxW and CheckTokenMembership
        // call (the administrator test), and each SetErrorMode and
        // CreateProcessW call (the launcher's own error mode, and what its
        // direct start names and asks for).  Wine draws the
        // title bar itself, as Windows does: a virtual display has no
        // window manager to draw one.
        const fs::path reg = prefix / "e2e.reg";
        std::ofstream(reg, std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
            << RegFileSection("HKEY_CURRENT_USER\\Software\\Wine\\Debug", {{"RelayInclude", "user32.MessageBoxW;advapi32.CheckTokenMembership;kernel32.SetErrorMode;kernel32.CreateProcessW"}})
            << RegFileSection("HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver", {{"Decorated", "N"}});
        // The import goes through the 64-bit loader with the same quiet environment.
        if (Shell(environment + kWine64 + " reg import " + ShellQuote(WinePath(reg)) + " >/dev/null 2>&1") != 0)
            return "wine reg import failed in " + prefix.string();
        // The 32-bit engine must really be a 32-bit program under WOW64, and
        // the two users must be what they claim: Wine's own user an
        // administrator, the runner's restricted token not.
        const fs::path probe = prefix / "wow64-probe";
        fs::create_directories(probe);
        fs::copy_file(Engine32Path(), probe / "engine.exe", fs::copy_options::overwrite_existing);
        WriteFile(probe / "package", {});
        for (const User user : {User::Administrator, User::StandardUser}) {
            LaunchOptions options;
            options.prefix = prefix;
            options.user = user;
            // Run is called rather than Launch because EnsurePrefix holds its mutex while
            // preparing. Launch would call EnsurePrefix again and lock the same non-recursive
            // mutex.
            const WineRun run = Run(probe / "engine.exe", "\"" + WinePath(probe / "package") + "\"", options);
            const auto report = ReadReport(probe / "package");
            // Removed after each user, so the second probe cannot pass on the first one's report.
            fs::remove(probe / "package.report");
            if (!run.exited || !report.count("bits") || report.at("bits") != "32" || report.at("wow64") != "yes") {
                fs::remove_all(probe);
                // The first 500 characters of Wine's stderr are enough to show why the engine
                // failed to start.
                return "the 32-bit test engine did not run as a 32-bit program under WOW64 (" + run.output +
                       run.errors.substr(0, 500) + ")";
            }
            const std::string admin = user == User::Administrator ? "yes" : "no";
            if (report.at("admin") != admin) {
                fs::remove_all(probe);
                return std::string("the test engine started as ") + NameOf(user) + " reports admin=" +
                       report.at("admin") + " (" + run.output + ")";
            }
        }
        fs::remove_all(probe);
        WriteFile(ready, {});
    }
    // Keep one wineserver for the whole run: each start is then quicker.
    Shell(environment + "wineserver -p >/dev/null 2>&1");
    return {};
}

}  // namespace

// Any value other than StandardUser names Administrator.
const char* NameOf(User user) { return user == User::StandardUser ? "StandardUser" : "Administrator"; }

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    // Each ' closes the quoted text, adds an escaped quote and reopens it. For example, it's
    // becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

const LauncherBuild& Stub32() {
    // Built once on the first call. planted.dll and the statically importing launcher live beside
    // the engine of the same width.
    static const LauncherBuild build{"stub32", STUB32_PATH, fs::path(ENGINE32_PATH).parent_path() / "planted.dll",
                                     fs::path(ENGINE32_PATH).parent_path() / "stub32-static-mpr.exe"};
    return build;
}

const LauncherBuild& Stub64() {
    static const LauncherBuild build{"stub64", STUB64_PATH, fs::path(ENGINE64_PATH).parent_path() / "planted.dll",
                                     fs::path(ENGINE64_PATH).parent_path() / "stub64-static-mpr.exe"};
    return build;
}

fs::path Engine32Path() { return ENGINE32_PATH; }
fs::path Engine64Path() { return ENGINE64_PATH; }
fs::path FolderRacePath() { return fs::path(ENGINE64_PATH).parent_path() / "folder-race.exe"; }

fs::path PrefixPath() { return fs::path(E2E_WORK_DIR) / "wineprefix"; }

fs::path DisplayPrefixPath() { return fs::path(E2E_WORK_DIR) / "wineprefix-display"; }

void EndWineSession(const fs::path& prefix) {
    // -k kills the server; -w waits until it has gone, so that the next
    // run cannot reach the dying one.
    Shell(WineEnvironment(prefix) + "wineserver -k >/dev/null 2>&1; " + WineEnvironment(prefix) +
          "wineserver -w >/dev/null 2>&1");
}

// Always under the user name root. It matches the Linux side of WineTempFolder() only when the
// tests run as root.
fs::path PrefixTempFolder() { return PrefixPath() / "drive_c" / "users" / "root" / "Temp"; }

std::string WinePath(const fs::path& path) {
    std::string out = "Z:";
    // Relative paths are made absolute against the current directory, and every '/' becomes '\'.
    // For example, /tmp/a gives Z:\tmp\a.
    for (char c : fs::absolute(path).string()) out += c == '/' ? '\\' : c;
    return out;
}

void EnsurePrefix(const fs::path& prefix) {
    // Once per prefix and process; the slow parts once per prefix.
    static std::mutex mutex;
    // Caches the outcome per prefix, failure included. A failed preparation is not retried in this
    // process, and every later test on that prefix fails with the same message.
    static std::map<fs::path, std::string> problems;
    std::lock_guard<std::mutex> lock(mutex);
    if (!problems.count(prefix)) problems[prefix] = PreparePrefix(prefix);
    // The fatal assertion returns from this helper only. In WineTest::SetUp it stops the test body
    // from running, because gtest skips the body after a fatal failure in SetUp.
    ASSERT_TRUE(problems[prefix].empty()) << problems[prefix];
}

void SetWindows(const std::string& version, const std::map<std::string, std::string>& values,
                const std::map<std::string, std::string>* values32) {
    const std::string key = "Microsoft\\Windows NT\\CurrentVersion";
    std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n";
    reg += RegFileSection("HKEY_CURRENT_USER\\Software\\Wine", {{"Version", version}});
    reg += RegFileSection("HKEY_LOCAL_MACHINE\\Software\\" + key, values);
    // Without values32, the 32-bit view gets the same values as the 64-bit one.
    reg += RegFileSection("HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\" + key, values32 ? *values32 : values);
    // One file in the work folder, overwritten by each call.
    const fs::path file = fs::path(E2E_WORK_DIR) / "windows.reg";
    std::ofstream(file, std::ios::binary) << reg;
    // The 64-bit reg.exe names both views explicitly, so one import does.
    ASSERT_EQ(Shell(WineEnvironment() + kWine64 + " reg import " + ShellQuote(WinePath(file)) + " /reg:64 >/dev/null 2>&1"), 0)
        << "wine reg import failed";
}

void ResetWindows() {
    // The empty version removes Wine's Version value. The empty DisplayVersion and ReleaseId are
    // deleted in both views, and CurrentBuild is set to 7601.
    SetWindows("", {{"CurrentBuild", "7601"}, {"DisplayVersion", ""}, {"ReleaseId", ""}});
}

WineRun Launch(const fs::path& exe, const std::string& commandTail, const LaunchOptions& options) {
    // Picks the same prefix LaunchCommand will use, so the prepared prefix is the one the run
    // uses.
    EnsurePrefix(options.prefix.empty() ? PrefixPath() : options.prefix);
    return Run(exe, commandTail, options);
}

namespace {

// Starts /bin/sh -c command in a process group of its own, so that a kill
// of the group reaches Wine and everything it started too.
pid_t SpawnShellInOwnGroup(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Makes the child's pid its group id, so kill(-pid) in FinishBackgroundRun and
        // FinishProgram reaches the shell, Wine and every program they started.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit leaves the parent's buffers and exit handlers alone
        // in the child.
        _exit(127);
    }
    return pid;
}

}  // namespace

BackgroundRun StartInBackground(const fs::path& exe, const std::string& commandTail, const LaunchOptions& options) {
    EnsurePrefix(options.prefix.empty() ? PrefixPath() : options.prefix);
    BackgroundRun run;
    // Same file names as Run, so a Run in the same folder must not overlap this one.
    run.out = exe.parent_path() / "runner.out";
    run.err = exe.parent_path() / "runner.err";
    const std::string command = LaunchCommand(exe, commandTail, options, run.out, run.err);
    run.started = Now();
    run.pid = SpawnShellInOwnGroup(command);
    return run;
}

WineRun FinishBackgroundRun(BackgroundRun& run, double timeoutSeconds) {
    int status = 0;
    // Polls every 100 ms. The timeout counts from the start, not from this call, and the command's
    // own 120-second timeout also applies.
    while (waitpid(run.pid, &status, WNOHANG) == 0) {
        if (Now() - run.started > timeoutSeconds) {
            // Kills the whole process group, then reaps the shell. Collect still reads whatever
            // the run wrote before the kill.
            kill(-run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Collect(run.out, run.err, Now() - run.started);
}

BackgroundProgram StartProgram(const fs::path& exe, const std::vector<std::string>& arguments) {
    EnsurePrefix();
    // Always uses the shared prefix with DISPLAY unset. exe is given as a Linux path and the
    // program's output is discarded.
    std::string command = "unset DISPLAY; " + WineEnvironment() + kWine64 + " " + ShellQuote(exe.string());
    for (const std::string& a : arguments) command += " " + ShellQuote(a);
    command += " >/dev/null 2>&1";
    BackgroundProgram program;
    program.started = Now();
    program.pid = SpawnShellInOwnGroup(command);
    return program;
}

void FinishProgram(BackgroundProgram& program, double timeoutSeconds) {
    int status = 0;
    // The pid check makes a second call, or a call for a program that was never started, return at
    // once. The pid is cleared afterwards for that reason.
    while (program.pid > 0 && waitpid(program.pid, &status, WNOHANG) == 0) {
        if (Now() - program.started > timeoutSeconds) {
            kill(-program.pid, SIGKILL);
            waitpid(program.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    program.pid = -1;
}

bool WaitForFile(const fs::path& path, double timeoutSeconds) {
    const double start = Now();
    // Returns true at once when the path already exists, and false once timeoutSeconds have
    // passed. Checks every 50 ms.
    while (!fs::exists(path)) {
        if (Now() - start > timeoutSeconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string RunConsoleProgram(const fs::path& exe, const std::vector<std::string>& arguments, int* exitCode) {
    EnsurePrefix();
    std::string command = "unset DISPLAY; " + WineEnvironment() + kWine64 + " " + ShellQuote(exe.string());
    for (const std::string& a : arguments) command += " " + ShellQuote(a);
    std::string out;
    // When popen fails, the result is empty and exitCode is left untouched. stderr is dropped, so
    // only stdout is returned.
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        const int status = pclose(pipe);
        if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Console output comes with Windows line ends.
    std::string clean;
    // Removes every '\r', so "a\r\nb" becomes "a\nb".
    for (char c : out)
        if (c != '\r') clean += c;
    return clean;
}

fs::path TestFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Must run inside a test. Parameterized names contain '/', turned into '_' so the folder is
    // not nested: "P/Suite.Case/0" becomes "P_Suite.Case_0".
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const fs::path folder = fs::path(E2E_WORK_DIR) / "tests" / name;
    // Empties any folder left by an earlier run of the same test.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

fs::path Place(const Bytes& package, const std::string& name) {
    // Each call empties the test folder again, so only the last package placed in a test remains.
    const fs::path path = TestFolder() / name;
    WriteFile(path, package);
    return path;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    // Names only, in the iterator's order (no sorting), subfolders included.
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
    return files;
}

std::string WineTempFolder() {
    const passwd* user = getpwuid(getuid());
    // Falls back to root when the user cannot be looked up.
    return std::string("C:\\users\\") + (user ? user->pw_name : "root") + "\\Temp\\";
}

bool IsRunCopyPath(const std::string& copy, const std::string& parent, const std::string& name) {
    // The layout is parent, then 16 hexadecimal digits, then '\', then name. With parent "X:\" (3
    // characters) and "setup.exe" (9), copy is 29 characters long, the digits are at positions 3
    // to 18, and the backslash is at 19.
    if (copy.size() != parent.size() + 17 + name.size() || copy.compare(0, parent.size(), parent) != 0 ||
        copy.compare(parent.size() + 17, std::string::npos, name) != 0 || copy[parent.size() + 16] != '\\')
        return false;
    for (size_t i = parent.size(); i < parent.size() + 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(copy[i]))) return false;
    return true;
}

std::vector<fs::path> RunCopiesIn(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> copies;
    if (!fs::is_directory(folder)) return copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // "X:\" is only a parent that lets IsRunCopyPath check the folder name. The copy must also
        // exist as a file system entry.
        const std::string candidate = "X:\\" + entry.path().filename().string() + "\\" + name;
        if (entry.is_directory() && IsRunCopyPath(candidate, "X:\\", name) && fs::exists(entry.path() / name))
            copies.push_back(entry.path() / name);
    }
    return copies;
}

fs::path LinuxPath(const std::string& windowsPath) {
    // Drops the drive letter and colon, then turns backslashes into slashes.
    std::string rest = windowsPath.size() > 2 ? windowsPath.substr(2) : std::string();
    for (char& c : rest)
        if (c == '\\') c = '/';
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(windowsPath.empty() ? 0 : windowsPath[0])));
    if (drive == 'Z') return fs::path(rest);
    return PrefixPath() / "drive_c" / fs::path(rest).relative_path();
}

// Prepares the shared prefix only. A test on another prefix calls EnsurePrefix itself, directly or
// through Launch.
void WineTest::SetUp() { EnsurePrefix(); }

void WineTest::TearDown() {
    // Leave the prefix as every test expects to find it.
    if (windowsChanged_) ResetWindows();
}

void WineTest::Windows(const std::string& version, const std::map<std::string, std::string>& values,
                       const std::map<std::string, std::string>* values32) {
    // Set before the import, so TearDown resets the prefix even when the import fails.
    windowsChanged_ = true;
    SetWindows(version, values, values32);
}

Bytes ReadFile(const fs::path& path) {
    const std::string s = Slurp(path);
    return Bytes(s.begin(), s.end());
}

// Truncates any existing file. An empty Bytes leaves an empty file, as the preparation does for
// its marker.
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

PackageRecipe RealRecipe(const LauncherBuild& launcher) {
    // Starts from SoundRecipe and replaces the stub and both engine entries with the real builds.
    // The other two PayloadInput fields are left empty.
    PackageRecipe recipe = SoundRecipe();
    recipe.stub = ReadFile(launcher.stub);
    recipe.engine32 = PayloadInput{ReadFile(Engine32Path()), {}, {}};
    recipe.engine64 = PayloadInput{ReadFile(Engine64Path()), {}, {}};
    return recipe;
}

std::map<std::string, std::string> ReadReport(const fs::path& packagePath) {
    std::map<std::string, std::string> report;
    // The engine writes its report next to the package, with ".report" appended to the package
    // path.
    std::istringstream in(Slurp(packagePath.string() + ".report"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Lines without '=' are skipped. The key is everything before the first '=', and a later
        // line with the same key replaces the earlier one.
        if (eq == std::string::npos) continue;
        // Control characters and '%' come as %XX.
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            // Decodes %XX only when both hexadecimal digits are present, so "a%25b" gives "a%b". A
            // lone '%' is kept as it is.
            if (line[i] == '%' && i + 2 < line.size() + 0 && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
                value += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                value += line[i];
            }
        }
        report[line.substr(0, eq)] = value;
    }
    return report;
}

}  // namespace e2e
