// The one run of the real program in a real X server (Xvfb, no window manager): what only a
// window system shows, namely the top-level window's size and place, the hints that keep a
// window manager from shrinking it below its design or minimising it, the icon that follows the
// first paint, and a clean exit on the window manager's close request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(VP_PROGRAM) || !defined(VP_LSAN_SUPPRESSIONS)
#error "VP_PROGRAM and VP_LSAN_SUPPRESSIONS must name the built program and the leak suppressions"
#endif

#include "TestSupport.h"
#include "XTestSupport.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

using namespace xtest;

const char* const kTitle = "Vantrel Print Demo(V1.1)";
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr int kClientWidth = 495;
constexpr int kClientHeight = 302;

// Bounds are loose on purpose: a sanitizer build on a shared machine can take seconds to start.
constexpr auto kWindowLimit = 45s;
constexpr auto kExitLimit = 30s;

// ICCCM WM_SIZE_HINTS: flags, 4 obsolete fields, then min and max size.
constexpr uint32_t kPMinSize = 1u << 4;
constexpr uint32_t kPMaxSize = 1u << 5;
// Motif WM hints: flags, functions, decorations, input mode, status.
constexpr uint32_t kMwmHintsFunctions = 1u << 0;
constexpr uint32_t kMwmHintsDecorations = 1u << 1;
constexpr uint32_t kMwmFuncAll = 1u << 0;
constexpr uint32_t kMwmFuncMinimize = 1u << 3;
constexpr uint32_t kMwmFuncMaximize = 1u << 4;
constexpr uint32_t kMwmFuncClose = 1u << 5;
constexpr uint32_t kMwmDecorAll = 1u << 0;
constexpr uint32_t kMwmDecorTitle = 1u << 3;
constexpr uint32_t kMwmDecorMinimize = 1u << 5;
constexpr uint32_t kMwmDecorMaximize = 1u << 6;

// With the ALL bit set, the other bits list what is taken away.
uint32_t MotifEffective(uint32_t bits, uint32_t all) { return (bits & all) ? ~bits : bits; }

TEST(SmokeTest, RealProgramShowsItsWindowAndClosesOnWindowManagerRequest) {
  TXvfb xvfb(kScreenWidth, kScreenHeight);
  TTempDir config;  // the choices it keeps, not the user's
  TXClient x(xvfb.Display());

  // The test runs offscreen like the others; the program gets the X server instead, at the
  // scale of its design, and a sanitizer build ignores leaks of system libraries.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  TChild program(TChild::TSpawn{
      {VP_PROGRAM},
      EnvironmentWith(
          {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR",
           "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "LSAN_OPTIONS",
           "XDG_CONFIG_HOME"},
          {"DISPLAY=" + xvfb.Display(), "QT_QPA_PLATFORM=xcb",
           "XDG_CONFIG_HOME=" + config.Path().string(),
           std::string("LSAN_OPTIONS=") + (lsan && *lsan ? std::string(lsan) + ":" : "") +
               "suppressions=" VP_LSAN_SUPPRESSIONS ":print_suppressions=0"})});

  xcb_window_t window = XCB_NONE;
  const auto end = TClock::now() + kWindowLimit;
  while ((window = x.FindWindow(kTitle)) == XCB_NONE) {
    if (auto status = program.Poll())
      FAIL() << "the program ended before showing its window: " << DescribeStatus(*status);
    if (TClock::now() > end) FAIL() << "no window titled \"" << kTitle << "\" appeared";
    std::this_thread::sleep_for(100ms);
  }

  TReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(x.Get(), xcb_get_geometry(x.Get(), window), nullptr));
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, kClientWidth);
  EXPECT_EQ(geometry->height, kClientHeight);
  // Centred on the screen; there is no frame without a window manager.
  EXPECT_NEAR(geometry->x, (kScreenWidth - kClientWidth) / 2, 2);
  EXPECT_NEAR(geometry->y, (kScreenHeight - kClientHeight) / 2, 2);

  // A missing hint fails the test but still lets it try the close request below.
  const auto sizeHints = x.Property(window, XCB_ATOM_WM_NORMAL_HINTS).Cards();
  if (sizeHints.size() < 9) {
    ADD_FAILURE() << "no WM_NORMAL_HINTS: a window manager may shrink the window";
  } else {
    EXPECT_NE(sizeHints[0] & kPMinSize, 0u) << "no minimum size";
    EXPECT_EQ(sizeHints[5], uint32_t{kClientWidth}) << "minimum width";
    EXPECT_EQ(sizeHints[6], uint32_t{kClientHeight}) << "minimum height";
    if (sizeHints[0] & kPMaxSize) {
      EXPECT_GT(sizeHints[7], uint32_t{kClientWidth}) << "it cannot grow";
      EXPECT_GT(sizeHints[8], uint32_t{kClientHeight}) << "it cannot grow";
    }
  }

  // Without these hints a window manager offers every button, minimise and maximise included.
  const auto motif = x.Property(window, x.Atom("_MOTIF_WM_HINTS")).Cards();
  constexpr uint32_t kBoth = kMwmHintsFunctions | kMwmHintsDecorations;
  if (motif.size() < 3 || (motif[0] & kBoth) != kBoth) {
    ADD_FAILURE() << "no _MOTIF_WM_HINTS with functions and decorations";
  } else {
    const uint32_t functions = MotifEffective(motif[1], kMwmFuncAll);
    const uint32_t decorations = MotifEffective(motif[2], kMwmDecorAll);
    EXPECT_FALSE(functions & kMwmFuncMinimize) << "the window can be minimised";
    EXPECT_TRUE(functions & kMwmFuncMaximize) << "the window cannot be maximised";
    EXPECT_TRUE(functions & kMwmFuncClose) << "the window cannot be closed";
    EXPECT_FALSE(decorations & kMwmDecorMinimize) << "the title bar has a minimise box";
    EXPECT_TRUE(decorations & kMwmDecorMaximize) << "the title bar has no maximise box";
    EXPECT_TRUE(decorations & kMwmDecorTitle) << "the window has no title bar";
  }

  // The icon follows the first paint; it must still arrive, for the task bar and the frame.
  const xcb_atom_t netWmIcon = x.Atom("_NET_WM_ICON");
  for (const auto iconEnd = TClock::now() + kWindowLimit;
       x.Property(window, netWmIcon).Cards().size() < 2 + 16 * 16;) {
    if (TClock::now() > iconEnd) {
      ADD_FAILURE() << "the window never got its icon";
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  // The close box of a window manager: WM_DELETE_WINDOW, which the window must take part in.
  const xcb_atom_t wmProtocols = x.Atom("WM_PROTOCOLS");
  const xcb_atom_t wmDeleteWindow = x.Atom("WM_DELETE_WINDOW");
  const auto protocols = x.Property(window, wmProtocols).Cards();
  ASSERT_NE(std::find(protocols.begin(), protocols.end(), wmDeleteWindow), protocols.end())
      << "WM_PROTOCOLS lacks WM_DELETE_WINDOW";

  xcb_client_message_event_t close{};
  close.response_type = XCB_CLIENT_MESSAGE;
  close.format = 32;
  close.window = window;
  close.type = wmProtocols;
  close.data.data32[0] = wmDeleteWindow;
  close.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x.Get(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&close));
  ASSERT_GT(xcb_flush(x.Get()), 0);

  const auto status = program.WaitFor(kExitLimit);
  ASSERT_TRUE(status) << "the program still runs " << kExitLimit.count()
                      << " s after the close request";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeStatus(*status);
  // It kept its choices in the desktop's usual place.
  EXPECT_NE(ReadFile(config / "vantrel/vantrel-print-demo.conf").find("serial=COM1"),
            std::string::npos);
}

}  // namespace
