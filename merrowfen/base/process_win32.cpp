// Windows side of the child-process wrapper: CreateProcessW with one quoted command line,
// an environment block of our own, and only the handles meant for the child inherited.
// Every tracked child is in a job object that ends it when this program ends, and in a
// process group of its own, so a stop can send it Ctrl-Break (restic then removes its
// repository lock) before it is terminated.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/child_registry.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/win32.hpp"
#include "base/windows_command_line.hpp"

namespace merrowfen::base {

using win32::Handle;

namespace {

// The exit code a child gets when a stop has to terminate it.
constexpr UINT TERMINATED_EXIT_CODE = 1;

struct Pipe {
    Handle read;
    Handle write;
};

// The read end stays ours (not inheritable); the write end goes to the child.
Pipe make_pipe(const std::string& program) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &inheritable, 0))
        throw ProcessError(win32::error_text("CreatePipe() for " + program));
    Pipe pipe{Handle(read), Handle(write)};
    ::SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

// An inheritable copy of one of our standard handles, or the NUL device when we have
// none (a program without a console).
Handle inheritable_standard_handle(DWORD which) {
    const HANDLE own = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS))
        return Handle(copy);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                nullptr));
}

// Ends every child with this program. Made on the first start, under the registry's lock.
HANDLE children_job() {
    static Handle job;
    if (!job) {
        job = Handle(::CreateJobObjectW(nullptr, nullptr));
        if (!job) throw ProcessError(win32::error_text("CreateJobObjectW()"));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits);
    }
    return job.get();
}

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return entries;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
        entries.push_back(win32::utf8(entry));
    ::FreeEnvironmentStringsW(block);
    return entries;
}

std::wstring environment_block(const ProcessSpec& spec) {
    std::wstring block;
    for (const auto& entry :
         windows_environment(own_environment(), spec.env_add, spec.env_remove)) {
        block += win32::wide(entry);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

class AttributeList {
  public:
    explicit AttributeList(std::vector<HANDLE>& inherited) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
            throw ProcessError(win32::error_text("InitializeProcThreadAttributeList()"));
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         inherited.data(), inherited.size() * sizeof(HANDLE),
                                         nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            throw ProcessError(win32::error_text("UpdateProcThreadAttribute()"));
        }
    }
    ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct StandardHandles {
    HANDLE input;
    HANDLE output;
    HANDLE error;
};

enum class Tracking { Tracked, Untracked };

struct Started {
    Handle process;
    DWORD id = 0;
    // With ProcessSpec::own_process_group: a job of the child and what it starts, ended
    // as one; none where the system cannot nest jobs.
    Handle group_job{};
};

Started spawn(const ProcessSpec& spec, const StandardHandles& streams,
              Tracking tracking = Tracking::Tracked) {
    if (spec.argv.empty()) throw ProcessError("empty argument list for a child process");
    // No application name: Windows then searches for the program the command line names
    // and adds ".exe" to a name without an extension, as a caller may rely on.
    std::wstring command = win32::wide(windows_command_line(spec.argv));
    std::wstring environment = environment_block(spec);
    std::vector<HANDLE> inherited = {streams.input, streams.output};
    if (streams.error != streams.output) inherited.push_back(streams.error);
    AttributeList attributes(inherited);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.input;
    startup.StartupInfo.hStdOutput = streams.output;
    startup.StartupInfo.hStdError = streams.error;
    startup.lpAttributeList = attributes.get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (tracking == Tracking::Tracked) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;

    std::lock_guard lock(children::registry().mutex);
    if (tracking == Tracking::Tracked) children::refuse_start_when_stopping(spec.argv[0]);
    const HANDLE job = tracking == Tracking::Tracked ? children_job() : nullptr;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags,
                          environment.data(), nullptr, &startup.StartupInfo, &info))
        throw ProcessError(win32::error_text("could not start " + spec.argv[0]));
    Started started{Handle(info.hProcess), info.dwProcessId};
    const Handle thread(info.hThread);
    if (tracking == Tracking::Tracked) {
        // In the job before it runs a single instruction, so no grandchild escapes it.
        if (!::AssignProcessToJobObject(job, started.process.get())) {
            const std::string error = win32::error_text("could not start " + spec.argv[0]);
            ::TerminateProcess(started.process.get(), TERMINATED_EXIT_CODE);
            throw ProcessError(error);
        }
        if (spec.own_process_group) {
            started.group_job = Handle(::CreateJobObjectW(nullptr, nullptr));
            if (started.group_job &&
                !::AssignProcessToJobObject(started.group_job.get(), started.process.get()))
                started.group_job.reset();
        }
        // The handle keeps the id from being reused while it is registered.
        children::add(started.id, started.process.get(), spec.own_process_group,
                      started.group_job.get());
        ::ResumeThread(thread.get());
    }
    return started;
}

ExitStatus reap(const Started& child) {
    ::WaitForSingleObject(child.process.get(), INFINITE);
    DWORD code = 0;
    const BOOL known = ::GetExitCodeProcess(child.process.get(), &code);
    children::remove(child.id);
    if (!known)
        throw ProcessError(
            win32::error_text("GetExitCodeProcess() for child " + std::to_string(child.id)));
    return static_cast<ExitStatus>(code);
}

}  // namespace

void start_detached(const ProcessSpec& spec) {
    const Handle input = inheritable_standard_handle(STD_INPUT_HANDLE);
    const Handle output = inheritable_standard_handle(STD_OUTPUT_HANDLE);
    const Handle error = inheritable_standard_handle(STD_ERROR_HANDLE);
    spawn(spec, {input.get(), output.get(), error.get()}, Tracking::Untracked);
}

ExitStatus run_with_inherited_streams(const ProcessSpec& spec, bool* time_limit_reached) {
    std::optional<ChildTimeLimit> limit;
    if (spec.time_limit) limit.emplace(*spec.time_limit, spec.time_limit_grace);
    const Handle input = inheritable_standard_handle(STD_INPUT_HANDLE);
    const Handle output = inheritable_standard_handle(STD_OUTPUT_HANDLE);
    const Handle error = inheritable_standard_handle(STD_ERROR_HANDLE);
    const Started child = spawn(spec, {input.get(), output.get(), error.get()});
    if (limit) limit->watch(static_cast<std::int64_t>(child.id));
    const ExitStatus status = reap(child);
    if (limit) limit->ended();
    if (time_limit_reached) *time_limit_reached = limit && limit->reached();
    return status;
}

struct OutputProcess::Pipes {
    Handle out;
    Handle err;
    Started child;
};

OutputProcess::OutputProcess(const ProcessSpec& spec, std::size_t stderr_lines_kept)
    : pipes_(std::make_unique<Pipes>()),
      stderr_lines_kept_(stderr_lines_kept),
      stderr_line_bytes_(spec.stderr_line_bytes) {
    const std::string program = spec.argv.empty() ? "" : spec.argv[0];
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    const Handle input = inheritable_standard_handle(STD_INPUT_HANDLE);
    pipes_->child = spawn(spec, {input.get(), out.write.get(), err.write.get()});
    pid_ = static_cast<int>(pipes_->child.id);
    // Only the child holds the write ends now, so its end is the end of the pipes.
    out.write.reset();
    err.write.reset();
    pipes_->out = std::move(out.read);
    pipes_->err = std::move(err.read);
    try {
        if (spec.time_limit) start_time_limit(*spec.time_limit, spec.time_limit_grace);
        stderr_thread_ = std::thread([this] { drain_stderr(); });
    } catch (...) {
        pipes_->out.reset();
        pipes_->err.reset();
        try {
            reap(pipes_->child);
        } catch (...) {
        }
        end_time_limit();
        throw;
    }
}

OutputProcess::~OutputProcess() {
    // Closing our end first means a child still writing fails instead of blocking
    // forever on a full pipe.
    pipes_->out.reset();
    if (!status_) {
        try {
            status_ = reap(pipes_->child);
        } catch (...) {
        }
    }
    end_time_limit();
    if (stderr_thread_.joinable()) stderr_thread_.join();
}

std::size_t OutputProcess::read_pipe(Stream stream, char* buffer, std::size_t size) {
    const HANDLE pipe = stream == Stream::Output ? pipes_->out.get() : pipes_->err.get();
    DWORD n = 0;
    if (::ReadFile(pipe, buffer, static_cast<DWORD>(size), &n, nullptr)) return n;
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;  // the child closed its end
    throw ProcessError(
        win32::error_text("ReadFile() of the output of child " + std::to_string(pid_), error));
}

ExitStatus OutputProcess::wait_for_child() {
    return reap(pipes_->child);
}

// Ctrl-Break reaches the child's own process group only: the program itself, which may
// be stopping because of a Ctrl-C, is not hit again.
void children::interrupt_child(std::int64_t id, const Child&) {
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(id));
}

void children::end_child(std::int64_t, const Child& child) {
    if (child.group_job) {
        ::TerminateJobObject(static_cast<HANDLE>(child.group_job), TERMINATED_EXIT_CODE);
    } else {
        ::TerminateProcess(static_cast<HANDLE>(child.handle), TERMINATED_EXIT_CODE);
    }
}

}  // namespace merrowfen::base
