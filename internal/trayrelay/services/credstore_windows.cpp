#include <windows.h>
#include <wincred.h>

#include <cstring>

#include "internal/trayrelay/services/clientkey.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {
namespace {

constexpr DWORD credTypeGeneric = CRED_TYPE_GENERIC;                 // 1
constexpr DWORD credPersistLocalMachine = CRED_PERSIST_LOCAL_MACHINE;  // 2
constexpr UINT cfUnicodeText = CF_UNICODETEXT;                       // 13
constexpr UINT gmemMoveable = GMEM_MOVEABLE;                         // 2
constexpr UINT gmemZeroInit = GMEM_ZEROINIT;                         // 64
constexpr HWND clipboardOwner = nullptr;

class windowsCredentialStore final : public credentialStore {
 public:
  base::Result<ReadResult> Read(std::string_view target) override {
    auto wt = ToUTF16(target);
    if (!wt) return base::Fail(wt.error());
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(WideCStr(*wt), credTypeGeneric, 0, &cred)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return ReadResult{};
      return base::Fail(SystemError("CredReadW", code));
    }
    ReadResult out;
    out.found = true;
    if (cred->CredentialBlobSize > 0 && cred->CredentialBlob != nullptr) {
      out.value.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    }
    CredFree(cred);
    return out;
  }

  base::Status Write(std::string_view target, std::string_view value) override {
    auto wt = ToUTF16(target);
    if (!wt) return base::Fail(wt.error());
    if (value.empty()) return base::Fail(base::Error::New("credential blob is empty"));
    CREDENTIALW cred{};
    cred.Flags = 0;
    cred.Type = credTypeGeneric;
    cred.TargetName = const_cast<wchar_t*>(WideCStr(*wt));
    cred.CredentialBlobSize = static_cast<DWORD>(value.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
    cred.Persist = credPersistLocalMachine;
    if (!CredWriteW(&cred, 0)) return base::Fail(LastSystemError("CredWriteW"));
    return {};
  }
};

struct ClipboardCloser {
  ~ClipboardCloser() { CloseClipboard(); }
};

}  // namespace

std::unique_ptr<credentialStore> defaultCredentialStore() {
  return std::make_unique<windowsCredentialStore>();
}

base::Status CopyText(std::string_view text) {
  auto wide = ToUTF16(text);
  if (!wide) return base::Fail(wide.error());
  if (!OpenClipboard(clipboardOwner)) return base::Fail(LastSystemError("OpenClipboard"));
  ClipboardCloser closer;
  if (!EmptyClipboard()) return base::Fail(LastSystemError("EmptyClipboard"));
  std::size_t bytes = (wide->size() + 1) * sizeof(char16_t);
  HGLOBAL mem = GlobalAlloc(gmemMoveable | gmemZeroInit, bytes);
  if (mem == nullptr) return base::Fail(LastSystemError("GlobalAlloc"));
  void* p = GlobalLock(mem);
  if (p == nullptr) {
    auto err = LastSystemError("GlobalLock");
    GlobalFree(mem);
    return base::Fail(err);
  }
  std::memcpy(p, wide->c_str(), bytes);
  GlobalUnlock(mem);
  if (SetClipboardData(cfUnicodeText, mem) == nullptr) {
    auto err = LastSystemError("SetClipboardData");
    GlobalFree(mem);
    return base::Fail(err);
  }
  // The clipboard owns the block now.
  return {};
}

}  // namespace tarvosel::trayrelay
