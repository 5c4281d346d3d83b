/*
 * Starts a program with its standard streams on two anonymous pipes and reads its output under
 * time limits. Output passes from the pipe through fill into buffer_, from which ReadLine takes
 * single lines and ReadAll takes the rest. closed_ records that the pipe has ended, after which
 * only buffered text is left to return. Failures while starting the child abort the process.
 */
#include "platform/wintest/child.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text/utf16.h"

namespace platform::wintest {
namespace {

// Quotes an argument the way CommandLineToArgvW splits it again.
std::wstring quote(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: one backslash and a quote become three
    // backslashes and a quote, which split back into the original pair.
    if (c == L'"') slashes = slashes * 2 + 1;
    out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wintest: %s failed: %lu\n", what, ::GetLastError());
  std::abort();
}

}  // namespace

std::wstring BesideMe(const std::wstring& program) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  size_t slash = path.find_last_of(L"\\/");
  // Without any separator, npos + 1 wraps to 0 and the bare program name is returned.
  return path.substr(0, slash + 1) + program;
}

Child::Child(const std::wstring& program, const std::vector<std::string>& args,
             const std::string& workDir, bool errorsToo) {
  // Pipe ends are created inheritable, then the flag is cleared on ours. If the child held a copy
  // of in_, closing our end would not end its input.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr;
  if (!::CreatePipe(&childIn, &in_, &inherit, 0)) fail("CreatePipe");
  if (!::CreatePipe(&out_, &childOut, &inherit, 0)) fail("CreatePipe");
  // Our ends stay here.
  ::SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  std::wstring command = quote(program);
  for (const std::string& a : args) command += L" " + quote(text::Utf16(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = errorsToo ? childOut : ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring dir = text::Utf16(workDir);
  // CreateProcessW may write to the command line, so it gets a mutable buffer. Our copies of the
  // child's ends are closed afterwards; an open copy of childOut would keep the output pipe from
  // ever reporting its end.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &process_)) {
    fail("CreateProcessW");
  }
  ::CloseHandle(childIn);
  ::CloseHandle(childOut);
}

Child::~Child() {
  // Kill needs the process handle, so it runs before the handles are closed.
  Kill();
  if (in_ != nullptr) ::CloseHandle(in_);
  if (out_ != nullptr) ::CloseHandle(out_);
  ::CloseHandle(process_.hThread);
  ::CloseHandle(process_.hProcess);
}

bool Child::fill(int waitMs) {
  // Anonymous pipes cannot be waited on; poll for data in small steps up to the bound.
  for (int waited = 0;; waited += 10) {
    DWORD available = 0;
    // Peeking fails once the writers are gone and the pipe is drained, which marks the end of
    // output.
    if (!::PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
      closed_ = true;
      return false;
    }
    if (available > 0) {
      std::string chunk(available, '\0');
      DWORD n = 0;
      if (!::ReadFile(out_, chunk.data(), available, &n, nullptr)) {
        closed_ = true;
        return false;
      }
      buffer_.append(chunk.data(), n);
      return true;
    }
    // Checked after the peek, so a wait of 0 still polls once.
    if (waited >= waitMs) return false;
    ::Sleep(10);
  }
}

std::optional<std::string> Child::ReadLine(int waitMs) {
  DWORD start = ::GetTickCount();
  for (;;) {
    // Buffered lines are served first, even after the pipe closed. An unfinished line stays in the
    // buffer for a later ReadLine or ReadAll.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
    int left = waitMs - static_cast<int>(::GetTickCount() - start);
    if (closed_ || left <= 0) return std::nullopt;
    fill(left);
  }
}

std::string Child::ReadAll(int waitMs) {
  DWORD start = ::GetTickCount();
  int left = waitMs;
  while (!closed_ && left >= 0) {
    fill(left);
    left = waitMs - static_cast<int>(::GetTickCount() - start);
    if (waitMs == 0) break;  // only what is there now
  }
  std::string all = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
  buffer_.clear();
  return all;
}

void Child::CloseInput() {
  if (in_ != nullptr) {
    ::CloseHandle(in_);
    // Keeps the destructor from closing the handle a second time.
    in_ = nullptr;
  }
}

void Child::Kill() {
  // A child that has already ended is left alone and keeps its own exit code; otherwise the code
  // becomes 9.
  if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.hProcess, 9);
    ::WaitForSingleObject(process_.hProcess, 30'000);
  }
}

std::optional<DWORD> Child::Wait(int waitMs) {
  if (::WaitForSingleObject(process_.hProcess, static_cast<DWORD>(waitMs)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_.hProcess, &code);
  return code;
}

}  // namespace platform::wintest
