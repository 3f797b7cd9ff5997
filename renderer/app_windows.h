// tarvosel-overlay on Windows: the application object behind wWinMain. It
// owns the log, the parent process handle, the hidden control window that
// receives frames, the graphics devices and one overlay surface per monitor;
// the message handling itself is AppState, driven from WindowProc.
//
// Built with TARVOSEL_OVERLAY_OFFSCREEN it is a test program instead: the
// same process, windows and Direct2D/DirectWrite drawing, but one surface is
// a D3D11 texture (no DirectComposition, which Wine lacks) that every new
// scene is read back from into a PNG in TARVOSEL_OVERLAY_PNG_DIR.
#pragma once

#include <windows.h>
#include <d2d1_1.h>
#include <d3d11.h>
#include <dcomp.h>
#include <dwrite.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <chrono>
#include <memory>
#include <vector>

#include "renderer/app_state.h"
#include "renderer/log.h"

namespace tarvosel::overlay {

using Microsoft::WRL::ComPtr;

inline constexpr wchar_t kOverlayClass[] = L"tarvoselOverlayWindow";
inline constexpr UINT kRenderMessage = WM_APP + 1;
inline constexpr UINT kRebuildMessage = WM_APP + 2;
inline constexpr UINT_PTR kParentCheckTimer = 1;
inline constexpr UINT_PTR kCursorTimer = 2;

struct MonitorSurface {
  HMONITOR monitor = nullptr;
  RECT bounds{};
  bool primary = false;
  HWND window = nullptr;
  UINT dpi = 96;
  ComPtr<IDXGISwapChain1> swap_chain;
  ComPtr<IDCompositionTarget> composition_target;
  ComPtr<IDCompositionVisual> visual;
  // The offscreen test build draws into texture instead of a swap chain and
  // reads it back through staging.
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<ID3D11Texture2D> staging;

  MonitorSurface() = default;
  MonitorSurface(const MonitorSurface&) = delete;
  MonitorSurface& operator=(const MonitorSurface&) = delete;
  ~MonitorSurface();
};

class App : public AppHost {
 public:
  explicit App(std::uint32_t parent_pid);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The whole run after the command line was read; returns the exit code.
  int Run(HINSTANCE instance);

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  // AppHost
  void PostRender() override;
  void PostRebuild() override;
  void SetCursorTimer(bool running) override;
  bool ControlWindowPresent() const override { return control_window_ != nullptr; }
  void DestroyControlWindow() override;
  bool Rebuild() override;
  std::int32_t RenderSurfaces(const decoded::Scene& scene) override;
  void SetExitCode(int code) override { exit_code_ = code; }

 private:
  LRESULT Handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  bool CreateDevices(D3D_DRIVER_TYPE driver);
  void ReleaseGraphics();
  void DestroySurfaces();
  static BOOL CALLBACK MonitorCallback(HMONITOR monitor, HDC, LPRECT, LPARAM app);
  void AddMonitor(HMONITOR monitor);
  void AddOffscreenSurface();
  std::int32_t WriteOffscreenPng(MonitorSurface& surface, const decoded::Scene& scene);
  std::int32_t RenderSurface(MonitorSurface& surface, const decoded::Scene& scene, double seconds);
  void Cleanup();

  static App* instance_;

  Log log_;
  std::uint32_t parent_pid_;
  HANDLE parent_process_ = nullptr;
  HWND control_window_ = nullptr;
  HINSTANCE module_ = nullptr;
  AppState state_;
  std::vector<std::unique_ptr<MonitorSurface>> surfaces_;
  // Created in this order, released in the reverse.
  ComPtr<ID3D11Device> d3d_device_;
  ComPtr<ID3D11DeviceContext> d3d_context_;
  ComPtr<IDXGIDevice> dxgi_device_;
  ComPtr<IDXGIFactory2> dxgi_factory_;
  ComPtr<ID2D1Factory1> d2d_factory_;
  ComPtr<ID2D1Device> d2d_device_;
  ComPtr<ID2D1DeviceContext> d2d_context_;
  ComPtr<IDWriteFactory> dwrite_factory_;
  ComPtr<IDCompositionDevice> dcomp_device_;
  ComPtr<ID2D1PathGeometry> cursor_geometry_;
  std::chrono::steady_clock::time_point start_time_;
  int exit_code_ = -1;  // set when the run must end with a code of its own
  // Offscreen test build: one PNG per scene taken in, numbered.
  unsigned png_count_ = 0;
  std::uint64_t png_sequence_ = 0;
};

}  // namespace tarvosel::overlay
