// The real binding: the diversion driver's user-mode library, loaded once
// per process by full path from the executable's folder (never from the
// search path, so a planted copy in the current directory is not picked up).
#include <windows.h>

#include <mutex>
#include <string>

#include "internal/base/format.h"
#include "internal/base/utf16.h"
#include "internal/base/win32_error.h"
#include "internal/windivert/windivert.h"

namespace tarvosel::windivert {

std::string errorText(std::uint32_t code) {
  std::string text = base::Win32SystemText(code);
  if (text.empty()) return base::Sprintf("Win32 error %d", code);
  return text;
}

namespace {

// The library's six entry points as its interface defines them (x64 has
// one calling convention).
using OpenFn = HANDLE (*)(const char* filter, int layer, INT16 priority, UINT64 flags);
using RecvFn = BOOL (*)(HANDLE h, void* packet, UINT packet_len, UINT* recv_len, Address* addr);
using SendFn = BOOL (*)(HANDLE h, const void* packet, UINT packet_len, UINT* send_len,
                        const Address* addr);
using ShutdownFn = BOOL (*)(HANDLE h, int how);
using CloseFn = BOOL (*)(HANDLE h);
using CalcChecksumsFn = BOOL (*)(void* packet, UINT packet_len, Address* addr, UINT64 flags);

struct Library {
  std::once_flag once;
  std::optional<base::Error> err;
  OpenFn open = nullptr;
  RecvFn recv = nullptr;
  SendFn send = nullptr;
  ShutdownFn shutdown = nullptr;
  CloseFn close = nullptr;
  CalcChecksumsFn calc = nullptr;
};

Library& lib() {
  static Library l;
  return l;
}

base::Error lastError() { return ErrorNumber(::GetLastError()); }

template <typename Fn>
bool bind(HMODULE m, const char* name, Fn* out, std::optional<base::Error>& err) {
  auto p = ::GetProcAddress(m, name);
  if (!p) {
    err = base::Errorf("WinDivert.dll lacks %s: %w", name, lastError());
    return false;
  }
  *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  return true;
}

void load(Library& l) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      l.err = base::Errorf("locate executable: %w", lastError());
      return;
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  std::wstring dir = slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
  std::wstring exe = slash == std::wstring::npos ? path : path.substr(slash + 1);
  std::wstring dll = dir + L"WinDivert.dll";
  // The full path plus the flag keep the loader from searching anywhere
  // else, also for the library's own dependencies in its folder.
  HMODULE m = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m) {
    l.err = base::Errorf("load WinDivert.dll (must sit next to %s): %w", base::FromWide(exe.data(), exe.size()),
                         lastError());
    return;
  }
  // Left loaded for the life of the process: handles may be open until exit.
  bind(m, "WinDivertOpen", &l.open, l.err) && bind(m, "WinDivertRecv", &l.recv, l.err) &&
      bind(m, "WinDivertSend", &l.send, l.err) &&
      bind(m, "WinDivertShutdown", &l.shutdown, l.err) &&
      bind(m, "WinDivertClose", &l.close, l.err) &&
      bind(m, "WinDivertHelperCalcChecksums", &l.calc, l.err);
}

// The outcome of the first load, kept for the life of the process.
std::optional<base::Error> loadDLL() {
  auto& l = lib();
  std::call_once(l.once, [&] { load(l); });
  return l.err;
}

class DllHandle final : public Handle {
 public:
  explicit DllHandle(HANDLE h) : h_(h) {}
  ~DllHandle() override { (void)Close(); }

  base::Result<std::size_t> Recv(std::span<std::uint8_t> buf, Address* a) override {
    UINT got = 0;
    if (!lib().recv(h_, buf.data(), static_cast<UINT>(buf.size()), &got, a)) return base::Fail(lastError());
    return static_cast<std::size_t>(got);
  }
  base::Status Send(std::span<const std::uint8_t> p, const Address& a) override {
    UINT sent = 0;
    if (!lib().send(h_, p.data(), static_cast<UINT>(p.size()), &sent, &a)) return base::Fail(lastError());
    return {};
  }
  base::Status CalcChecksums(std::span<std::uint8_t> p, Address& a) override {
    // The helper writes the checksum-valid bits into the record, which Send
    // must then get: the very record, not a copy.
    if (!lib().calc(p.data(), static_cast<UINT>(p.size()), &a, 0)) return base::Fail(lastError());
    return {};
  }
  base::Status Shutdown(int how) override {
    if (!lib().shutdown(h_, how)) return base::Fail(lastError());
    return {};
  }
  base::Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!lib().close(h)) return base::Fail(lastError());
    return {};
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Result<std::unique_ptr<Handle>> Open(std::string_view filter, std::int64_t layer,
                                           std::int16_t priority, std::uint64_t flags) {
  if (auto err = loadDLL()) return base::Fail(*err);
  if (filter.find('\0') != std::string_view::npos) return base::Fail(ErrorNumber(ERROR_INVALID_PARAMETER));
  std::string text(filter);
  HANDLE h = lib().open(text.c_str(), static_cast<int>(layer), priority, flags);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::Errorf("WinDivertOpen: %w", lastError()));
  return std::unique_ptr<Handle>(std::make_unique<DllHandle>(h));
}

}  // namespace tarvosel::windivert
