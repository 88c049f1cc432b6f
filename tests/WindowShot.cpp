// Takes a picture of a real program's window, as the X server shows it, for the README:
//   window_shot OUT.png TITLE [--alt KEY | --ctrl KEY | --click X,Y | --window TITLE |
//               --enter TEXT | --wait SEC]... PROGRAM [ARG...]
// Before the picture, in their order, each once the window has settled: --alt KEY presses
// Alt+KEY (a digit or letter: an accelerator), --ctrl KEY presses Ctrl+KEY (a shortcut),
// --click X,Y clicks the left button at X,Y of the window, --window TITLE turns to the window
// of that title (another of the program's): what follows happens there, and the picture is
// of it; --wait SEC lets SEC seconds pass (a job at the line's pace may look settled while it
// waits for the printer's answer); --enter TEXT types TEXT into the focused field and presses
// Return (letters, digits and the unshifted punctuation of a US keyboard: a path in a file
// dialog).
// The program runs in an Xvfb of its own, without a window manager (so without a frame), in the
// caller's environment but for the display and locale; the picture is taken once the window has
// stopped changing. scripts/screenshot uses it.

#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "XTestSupport.h"

using namespace std::chrono_literals;
using namespace xtest;

namespace {

QImage Grab(const TXClient& x, xcb_window_t window) {
  TReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(x.Get(), xcb_get_geometry(x.Get(), window), nullptr));
  if (!geometry) return {};
  TReply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(x.Get(),
                          xcb_get_image(x.Get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                        geometry->width, geometry->height, ~0u),
                          nullptr));
  // Xvfb's 24-bit screen keeps a pixel in 32 bits, blue first: Qt's RGB32 on little endian.
  if (!image || image->depth != 24 ||
      xcb_get_image_data_length(image.get()) < geometry->width * geometry->height * 4)
    return {};
  return QImage(xcb_get_image_data(image.get()), geometry->width, geometry->height,
                QImage::Format_RGB32)
      .copy();
}

// The key code that types `c` (a Latin-1 character, or a keysym such as Return's), 0 when none
// does.
xcb_keycode_t KeyCodeOf(const TXClient& x, xcb_keysym_t c) {
  const xcb_setup_t* setup = xcb_get_setup(x.Get());
  const int count = setup->max_keycode - setup->min_keycode + 1;
  TReply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
      x.Get(), xcb_get_keyboard_mapping(x.Get(), setup->min_keycode, static_cast<uint8_t>(count)),
      nullptr));
  if (!map) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  for (int i = 0; i < count; ++i) {
    // Latin-1 keysyms are the characters themselves.
    if (syms[i * per] == c) return static_cast<xcb_keycode_t>(setup->min_keycode + i);
  }
  return 0;
}

// Alt+c or Ctrl+c (`modifier`), as the keyboard would send it to the focused window.
bool PressKey(const TXClient& x, xcb_window_t window, xcb_keysym_t c, uint16_t modifier) {
  const xcb_keycode_t code = KeyCodeOf(x, c);
  if (code == 0) return false;
  xcb_set_input_focus(x.Get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x.Get())).data->root;
  for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
    xcb_key_press_event_t event{};
    event.response_type = type;
    event.detail = code;
    event.root = root;
    event.event = window;
    event.child = XCB_NONE;
    event.state = modifier;
    event.same_screen = 1;
    xcb_send_event(x.Get(), 1, window,
                   type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                   reinterpret_cast<const char*>(&event));
  }
  xcb_flush(x.Get());
  return true;
}

// Types `text`, a capital letter as Shift and its small one, then presses Return.
bool Enter(const TXClient& x, xcb_window_t window, const std::string& text) {
  constexpr xcb_keysym_t kReturn = 0xff0d;
  for (const char c : text) {
    const bool capital = c >= 'A' && c <= 'Z';
    const auto sym = static_cast<unsigned char>(capital ? c - 'A' + 'a' : c);
    if (!PressKey(x, window, sym, capital ? XCB_MOD_MASK_SHIFT : 0)) return false;
  }
  return PressKey(x, window, kReturn, 0);
}

// A left click at (x, y) of the window, as the pointer would send it.
void Click(const TXClient& x, xcb_window_t window, int16_t wx, int16_t wy) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x.Get())).data->root;
  for (const uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
    xcb_button_press_event_t event{};
    event.response_type = type;
    event.detail = 1;
    event.root = root;
    event.event = window;
    event.child = XCB_NONE;
    event.event_x = wx;
    event.event_y = wy;
    event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
    event.same_screen = 1;
    xcb_send_event(
        x.Get(), 1, window,
        type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
        reinterpret_cast<const char*>(&event));
  }
  xcb_flush(x.Get());
}

struct TAction {
  char key = 0;  // else a click, or another window
  uint16_t modifier = 0;
  int16_t x = 0, y = 0;
  std::string window;
  std::string enter;  // typed, then Return
  int wait = 0;       // seconds
};

int Shoot(const std::string& out, std::string title, std::vector<TAction> actions,
          std::vector<std::string> argv) {
  TXvfb xvfb(1024, 768);
  TXClient x(xvfb.Display());
  TChild program(TChild::TSpawn{
      std::move(argv),
      EnvironmentWith({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR",
                       "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI",
                       "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"},
                      {"DISPLAY=" + xvfb.Display(), "QT_QPA_PLATFORM=xcb"})});
  const auto end = std::chrono::steady_clock::now() + 60s;
  xcb_window_t window = XCB_NONE;
  QImage last;
  int same = 0;
  // Settled: the same picture for 0.4 seconds, less than a text cursor's blink (the device
  // lists come after the first paint, a job's status after its key).
  constexpr int kSettled = 4;
  while (same < kSettled) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "window_shot: no settled window titled \"%s\"\n", title.c_str());
      return 1;
    }
    if (program.Poll()) {
      std::fprintf(stderr, "window_shot: the program ended\n");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
    if (window == XCB_NONE) window = x.FindWindow(title);
    if (window == XCB_NONE) continue;
    QImage now = Grab(x, window);
    if (now.isNull() && !actions.empty() && !actions.front().window.empty()) {
      // The window went away (a dialog that --enter closed): on to the next one at once.
      title = actions.front().window;
      actions.erase(actions.begin());
      window = XCB_NONE;
      last = QImage();
      same = 0;
      continue;
    }
    same = !now.isNull() && now == last ? same + 1 : 0;
    last = std::move(now);
    if (same == kSettled && !actions.empty()) {
      const TAction action = actions.front();
      actions.erase(actions.begin());
      if (action.wait > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(action.wait));
      } else if (!action.enter.empty()) {
        if (!Enter(x, window, action.enter)) {
          std::fprintf(stderr, "window_shot: no key types all of \"%s\"\n", action.enter.c_str());
          return 1;
        }
      } else if (!action.window.empty()) {
        title = action.window;
        window = XCB_NONE;
        last = QImage();
      } else if (action.key == 0) {
        Click(x, window, action.x, action.y);
      } else if (!PressKey(x, window, static_cast<unsigned char>(action.key), action.modifier)) {
        std::fprintf(stderr, "window_shot: no key types '%c'\n", action.key);
        return 1;
      }
      same = 0;
    }
  }
  if (!last.save(QString::fromStdString(out), "PNG")) {
    std::fprintf(stderr, "window_shot: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<TAction> actions;
  int first = 3;
  for (; first + 1 < argc; first += 2) {
    const std::string option = argv[first];
    const std::string value = argv[first + 1];
    TAction action;
    int wx = 0, wy = 0;
    if ((option == "--alt" || option == "--ctrl") && value.size() == 1) {
      action.key = value[0];
      action.modifier = option == "--alt" ? XCB_MOD_MASK_1 : XCB_MOD_MASK_CONTROL;
    } else if (option == "--wait" && std::sscanf(value.c_str(), "%d", &wx) == 1 && wx > 0) {
      action.wait = wx;
    } else if (option == "--window" && !value.empty()) {
      action.window = value;
    } else if (option == "--enter" && !value.empty()) {
      action.enter = value;
    } else if (option == "--click" && std::sscanf(value.c_str(), "%d,%d", &wx, &wy) == 2) {
      action.x = static_cast<int16_t>(wx);
      action.y = static_cast<int16_t>(wy);
    } else {
      break;
    }
    actions.push_back(action);
  }
  if (argc <= first || argv[first][0] == '-') {
    std::fprintf(stderr,
                 "usage: window_shot OUT.png TITLE [--alt KEY | --ctrl KEY | --click X,Y | "
                 "--window TITLE | --enter TEXT | --wait SEC]... "
                 "PROGRAM [ARG...]\n");
    return 2;
  }
  try {
    return Shoot(argv[1], argv[2], std::move(actions),
                 std::vector<std::string>(argv + first, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_shot: %s\n", e.what());
    return 1;
  }
}
