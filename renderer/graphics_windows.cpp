// The graphics devices and the overlay surface of every monitor: a D3D11
// device (hardware, else WARP) shared by Direct2D, DirectWrite for text, and
// per monitor a layered, transparent, topmost window shown through
// DirectComposition from a flip-model swap chain with premultiplied alpha.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "renderer/app_windows.h"
#include "renderer/drawing.h"
#include "renderer/offscreen.h"
#include "renderer/painter_d2d_windows.h"

namespace tarvosel::overlay {

// Builds the whole device chain in order, stopping at the first failure: a BGRA-capable D3D11
// device, its DXGI view, the Direct2D factory, device and context on it, the cursor geometry, the
// DirectWrite factory and, outside offscreen builds, the DirectComposition device. Objects made
// before a failure stay in their members, so Rebuild calls ReleaseGraphics before it retries with
// WARP.
bool App::CreateDevices(D3D_DRIVER_TYPE driver) {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  D3D_FEATURE_LEVEL got{};
  HRESULT hr = D3D11CreateDevice(nullptr, driver, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                 levels, 2, D3D11_SDK_VERSION, &d3d_device_, &got, &d3d_context_);
  if (hr == E_INVALIDARG) {
    // Runtimes that predate 11_1 refuse the whole list.
    hr = D3D11CreateDevice(nullptr, driver, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &levels[1],
                           1, D3D11_SDK_VERSION, &d3d_device_, &got, &d3d_context_);
  }
  if (FAILED(hr)) return false;
  // The DXGI view of the device is what Direct2D, DirectComposition and Rebuild's factory lookup
  // are built on.
  if (FAILED(d3d_device_.As(&dxgi_device_))) return false;
  if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory1), nullptr,
                               reinterpret_cast<void**>(d2d_factory_.GetAddressOf())))) {
    return false;
  }
  if (FAILED(d2d_factory_->CreateDevice(dxgi_device_.Get(), &d2d_device_))) return false;
  if (FAILED(d2d_device_->CreateDeviceContext(D2D1_DEVICE_CONTEXT_OPTIONS_NONE, &d2d_context_))) {
    return false;
  }
  // One closed, filled figure through the four kCursorArrow points, made once per device set and
  // handed to every D2DPainter.
  if (FAILED(d2d_factory_->CreatePathGeometry(&cursor_geometry_))) return false;
  {
    ComPtr<ID2D1GeometrySink> sink;
    if (FAILED(cursor_geometry_->Open(&sink))) return false;
    sink->BeginFigure(D2D1::Point2F(kCursorArrow[0].x, kCursorArrow[0].y),
                      D2D1_FIGURE_BEGIN_FILLED);
    const D2D1_POINT_2F rest[] = {D2D1::Point2F(kCursorArrow[1].x, kCursorArrow[1].y),
                                  D2D1::Point2F(kCursorArrow[2].x, kCursorArrow[2].y),
                                  D2D1::Point2F(kCursorArrow[3].x, kCursorArrow[3].y)};
    sink->AddLines(rest, 3);
    sink->EndFigure(D2D1_FIGURE_END_CLOSED);
    if (FAILED(sink->Close())) return false;
  }
  if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                 reinterpret_cast<IUnknown**>(dwrite_factory_.GetAddressOf())))) {
    return false;
  }
#ifndef TARVOSEL_OVERLAY_OFFSCREEN
  // Offscreen builds leave dcomp_device_ null; Rebuild and RenderSurfaces test it before each
  // Commit.
  if (FAILED(DCompositionCreateDevice(dxgi_device_.Get(), __uuidof(IDCompositionDevice),
                                      reinterpret_cast<void**>(dcomp_device_.GetAddressOf())))) {
    return false;
  }
#endif
  return true;
}

void App::ReleaseGraphics() {
  cursor_geometry_.Reset();
  dcomp_device_.Reset();
  dwrite_factory_.Reset();
  d2d_context_.Reset();
  d2d_device_.Reset();
  d2d_factory_.Reset();
  // dxgi_factory_ is filled by Rebuild, not CreateDevices, but goes here with the rest.
  dxgi_factory_.Reset();
  dxgi_device_.Reset();
  d3d_context_.Reset();
  d3d_device_.Reset();
}

// Rebuild calls this before ReleaseGraphics, so no surface outlives the device its swap chain or
// texture came from.
void App::DestroySurfaces() { surfaces_.clear(); }

// Tears everything down and rebuilds it: hardware devices, else WARP, then the DXGI factory, then
// one surface per monitor (or the single offscreen one), then one DirectComposition commit for all
// of them. It returns false when devices, factory, surfaces or commit fail, and members may then
// be partly filled.
bool App::Rebuild() {
  DestroySurfaces();
  ReleaseGraphics();
  if (!CreateDevices(D3D_DRIVER_TYPE_HARDWARE)) {
    log_.Write("hardware graphics unavailable; falling back to WARP");
    // Clears whatever the failed hardware attempt left before WARP is tried.
    ReleaseGraphics();
    if (!CreateDevices(D3D_DRIVER_TYPE_WARP)) {
      log_.Write("could not create WARP graphics devices");
      return false;
    }
  }
  ComPtr<IDXGIAdapter> adapter;
  HRESULT hr = dxgi_device_->GetAdapter(&adapter);
  // The factory is the parent of the device's own adapter, so the swap chains made from it belong
  // to that device.
  if (SUCCEEDED(hr)) hr = adapter->GetParent(__uuidof(IDXGIFactory2), &dxgi_factory_);
  if (FAILED(hr)) return false;
#ifdef TARVOSEL_OVERLAY_OFFSCREEN
  AddOffscreenSurface();
#else
  EnumDisplayMonitors(nullptr, nullptr, MonitorCallback, reinterpret_cast<LPARAM>(this));
#endif
  // Empty both when every monitor was skipped in AddMonitor and when the offscreen surface could
  // not be made.
  if (surfaces_.empty()) {
    log_.Write("no monitors found");
    return false;
  }
  // One commit publishes the targets and visuals of every surface at once.
  if (dcomp_device_) {
    hr = dcomp_device_->Commit();
    if (FAILED(hr)) {
      log_.Write(HResult("DirectComposition commit", hr));
      return false;
    }
  }
  log_.Write("created " + std::to_string(surfaces_.size()) + " monitor surface(s)");
  state_.RenderAfterRebuild();
  return true;
}

// Static trampoline for EnumDisplayMonitors: the LPARAM carries this App, and returning TRUE keeps
// enumerating even when a monitor was skipped.
BOOL CALLBACK App::MonitorCallback(HMONITOR monitor, HDC, LPRECT, LPARAM app) {
  reinterpret_cast<App*>(app)->AddMonitor(monitor);
  return TRUE;
}

// Covers one monitor's full rectangle in virtual-screen coordinates with a popup that takes no
// focus and no clicks (layered and transparent), stays off the taskbar and above other windows,
// and has no redirection bitmap because its picture comes only through DirectComposition. Any
// failure skips just this monitor.
void App::AddMonitor(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return;
  auto surface = std::make_unique<MonitorSurface>();
  surface->monitor = monitor;
  surface->bounds = info.rcMonitor;
  surface->primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  const RECT& b = surface->bounds;
  const int width = b.right - b.left, height = b.bottom - b.top;
  surface->window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_NOREDIRECTIONBITMAP | WS_EX_LAYERED |
                                        WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                                    kOverlayClass, L"", WS_POPUP, b.left, b.top, width, height,
                                    nullptr, nullptr, module_, nullptr);
  if (surface->window == nullptr) return;
  UINT dpi = GetDpiForWindow(surface->window);
  // GetDpiForWindow returns 0 on failure; 96 is the unscaled DPI, and a 150% monitor reports 144.
  surface->dpi = dpi != 0 ? dpi : 96;

  DXGI_SWAP_CHAIN_DESC1 desc{};
  // Buffers are in physical pixels: a 2560x1440 monitor gets 2560x1440 buffers whatever its scale.
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.Stereo = FALSE;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  // A composition swap chain needs the flip model; premultiplied alpha is what lets the cleared,
  // transparent pixels show the desktop.
  desc.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
  HRESULT hr = dxgi_factory_->CreateSwapChainForComposition(d3d_device_.Get(), &desc, nullptr,
                                                            &surface->swap_chain);
  if (SUCCEEDED(hr)) {
    // TRUE puts the visual above the window's other content.
    hr = dcomp_device_->CreateTargetForHwnd(surface->window, TRUE, &surface->composition_target);
  }
  if (SUCCEEDED(hr)) hr = dcomp_device_->CreateVisual(&surface->visual);
  if (SUCCEEDED(hr)) hr = surface->visual->SetContent(surface->swap_chain.Get());
  if (SUCCEEDED(hr)) hr = surface->composition_target->SetRoot(surface->visual.Get());
  if (FAILED(hr)) {
    log_.Write(HResult("create monitor surface", hr));
    return;  // the half-made surface goes with its unique_ptr
  }
  // Shown only once its composition tree is complete.
  SetWindowPos(surface->window, HWND_TOPMOST, b.left, b.top, width, height,
               SWP_SHOWWINDOW | SWP_NOACTIVATE);
  surfaces_.push_back(std::move(surface));
}

// Seconds since start_time_ are read once, so every monitor draws the same moment; each surface's
// result and, when DirectComposition exists, the HRESULT of one final Commit go to FoldSurfaces.
std::int32_t App::RenderSurfaces(const decoded::Scene& scene) {
  // After a failed rebuild some objects may be missing: draw nothing until
  // the next rebuild brings them back.
  if (!d2d_context_ || surfaces_.empty()) return 0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
  return FoldSurfaces(
      surfaces_.size(),
      [&](std::size_t i) { return RenderSurface(*surfaces_[i], scene, seconds); },
      [&] { return dcomp_device_ ? static_cast<std::int32_t>(dcomp_device_->Commit()) : 0; });
}

// Draws one surface: the target is the offscreen texture when there is one, else the swap chain's
// buffer 0, wrapped in a target-only Direct2D bitmap at the surface's DPI. The target and bitmap
// are dropped after EndDraw, before Present or the PNG copy. It returns the first failing HRESULT,
// else 0.
std::int32_t App::RenderSurface(MonitorSurface& surface, const decoded::Scene& scene,
                                double seconds) {
  ComPtr<IDXGISurface> buffer;
  HRESULT hr = surface.texture ? surface.texture.As(&buffer)
                               : surface.swap_chain->GetBuffer(0, __uuidof(IDXGISurface), &buffer);
  if (FAILED(hr)) return hr;
  const float dpi = static_cast<float>(surface.dpi);
  D2D1_BITMAP_PROPERTIES1 props = D2D1::BitmapProperties1(
      D2D1_BITMAP_OPTIONS_TARGET | D2D1_BITMAP_OPTIONS_CANNOT_DRAW,
      D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi, dpi);
  ComPtr<ID2D1Bitmap1> bitmap;
  hr = d2d_context_->CreateBitmapFromDxgiSurface(buffer.Get(), &props, &bitmap);
  buffer.Reset();
  if (FAILED(hr)) return hr;
  d2d_context_->SetTarget(bitmap.Get());
  // The context does not take its DPI from the target bitmap: without this
  // every DIP would be drawn as one pixel on a scaled monitor.
  d2d_context_->SetDpi(dpi, dpi);
  d2d_context_->BeginDraw();
  // Fully transparent clear: whatever the scene does not draw shows the desktop beneath.
  d2d_context_->Clear(D2D1::ColorF(0, 0, 0, 0));
  D2DPainter painter(d2d_context_.Get(), dwrite_factory_.Get(), cursor_geometry_.Get());
  WindowPointer pointer(surface.window);
  RECT b = surface.bounds;
  // The width is in pixels, e.g. 2560 for a 2560-pixel monitor, alongside its DPI.
  DrawScene(scene, SurfaceInfo{b.right - b.left, surface.dpi, surface.primary}, painter, pointer,
            seconds);
  hr = d2d_context_->EndDraw();
  d2d_context_->SetTarget(nullptr);
  bitmap.Reset();
  if (FAILED(hr)) return hr;
  // Offscreen surfaces have no swap chain; their picture goes to a PNG instead.
  if (surface.texture) return WriteOffscreenPng(surface, scene);
  // Sync interval 1 waits for one vertical blank.
  hr = surface.swap_chain->Present(1, 0);
  // Success codes such as DXGI status values collapse to 0.
  return FAILED(hr) ? hr : 0;
}

// Makes the single primary surface of offscreen builds, at the origin with size and DPI from
// OffscreenMonitorFromEnv: a GPU texture Direct2D can target, plus a staging copy of the same
// description the CPU can read. On failure nothing is added, and Rebuild then reports no monitors.
void App::AddOffscreenSurface() {
  OffscreenMonitor m = OffscreenMonitorFromEnv();
  auto surface = std::make_unique<MonitorSurface>();
  surface->bounds = RECT{0, 0, m.width, m.height};
  surface->primary = true;
  surface->dpi = m.dpi;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(m.width);
  desc.Height = static_cast<UINT>(m.height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  HRESULT hr = d3d_device_->CreateTexture2D(&desc, nullptr, &surface->texture);
  if (SUCCEEDED(hr)) {
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    hr = d3d_device_->CreateTexture2D(&desc, nullptr, &surface->staging);
  }
  if (FAILED(hr)) {
    log_.Write(HResult("create monitor surface", hr));
    return;
  }
  surfaces_.push_back(std::move(surface));
}

std::int32_t App::WriteOffscreenPng(MonitorSurface& surface, const decoded::Scene& scene) {
  // One picture per scene taken in; the start-up render of the empty scene
  // and the cursor's ticks write none.
  if (scene.Commands.empty() || scene.Sequence == png_sequence_) return 0;
  // Recorded before the folder check, so a scene is counted as taken even when no PNG folder is
  // set.
  png_sequence_ = scene.Sequence;
  const char* dir = std::getenv("TARVOSEL_OVERLAY_PNG_DIR");
  if (dir == nullptr || *dir == '\0') return 0;
  // Valid because staging was made from the same description as texture, differing only in usage,
  // bind and CPU flags.
  d3d_context_->CopyResource(surface.staging.Get(), surface.texture.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  HRESULT hr = d3d_context_->Map(surface.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) return hr;
  char name[32];
  // Numbers start at 1 and are zero padded to six digits: scene-000001.png.
  std::snprintf(name, sizeof name, "scene-%06u.png", ++png_count_);
  const RECT& b = surface.bounds;
  bool ok = WritePremultipliedBgraPng((std::filesystem::path(dir) / name).string(),
                                      static_cast<const std::uint8_t*>(mapped.pData),
                                      b.right - b.left, b.bottom - b.top, mapped.RowPitch);
  d3d_context_->Unmap(surface.staging.Get(), 0);
  return ok ? 0 : E_FAIL;
}

}  // namespace tarvosel::overlay
