#include "Options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "IoError.h"
#include "UniqueFd.h"

std::string DefaultSerialLink() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty XDG_RUNTIME_DIR counts as unset.
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/vantrel-printer";
  // The user id in the name keeps two users' links apart, e.g. uid 1000 gives a path ending in
  // "-1000".
  return "/tmp/vantrel-printer-" + std::to_string(::getuid());
}

const char* Usage() {
  // One string literal with static storage, so the returned pointer stays valid for the whole run.
  return "Usage: vantrel-virtual-printer [OPTION]...\n"
         "A receipt printer on the screen: decodes the ESC/POS bytes it receives and shows\n"
         "the paper roll. With no endpoint named it listens on the serial link and on TCP\n"
         "127.0.0.1:9100 (when free).\n"
         "\n"
         "Endpoints:\n"
         "  --serial PATH      link to a pseudo-terminal's slave (default\n"
         "                     $XDG_RUNTIME_DIR/vantrel-printer, else /tmp/vantrel-printer-UID)\n"
         "  --tcp [HOST:]PORT  listen for one connection at a time (host 127.0.0.1 unless given)\n"
         "  --fifo PATH        create a FIFO and read every job written to it\n"
         "  --decode FILE|-    decode a captured byte stream (- standard input) once and exit\n"
         "  --no-pacing        read the serial line as fast as possible, not at its baud rate\n"
         "  --flow xonxoff|none\n"
         "                     on the serial line, send XOFF when 3 KiB of the 4 KiB receive\n"
         "                     buffer wait (while stopped), XON once they have printed\n"
         "\n"
         "Checking a receipt (with --decode):\n"
         "  --expect GOLDEN.png  draw the receipt and compare it with GOLDEN.png: exit 0 when\n"
         "                     they match, 1 when they differ, 2 when an input is bad\n"
         "  --tolerance PCT    percent of pixels that may differ in any band of the receipt\n"
         "                     one text line (30 dots) high (default 0.02: a changed digit\n"
         "                     fails, a stray dot passes)\n"
         "  --diff FILE        where the difference image goes when they differ (default\n"
         "                     GOLDEN.diff.png): the whole receipt and, beside it, the\n"
         "                     differing bands enlarged\n"
         "\n"
         "  --strict           exit 1 when the profile lacked something the bytes asked for\n"
         "\n"
         "Printer:\n"
         "  --profile NAME|FILE[:NAME]\n"
         "                     the printer: a built-in profile (default 80mm-203dpi) or a JSON\n"
         "                     profile in the open printer database's layout\n"
         "  --profiles         list the built-in profiles and exit\n"
         "  --unsupported ignore|mark|print\n"
         "                     what a receipt shows of a command the profile lacks: nothing, a\n"
         "                     mark in the margin (default), or a line of text\n"
         "  --paper 58|80      paper width in mm (58: 384 dots, 80: 576 dots)\n"
         "  --model NAME       the printer model: simplified-chinese (the default: GB18030\n"
         "                     after ESC @ until FS .), international (single-byte code pages\n"
         "                     only), japanese (FS C: JIS with FS &, or Shift JIS; Katakana\n"
         "                     page), korean (KS C 5601), traditional-chinese (Big5)\n"
         "  --chinese on|off   on: --model simplified-chinese; off: --model international\n"
         "  --codepage NAME    single-byte code page after ESC @ (default CP437, Japanese\n"
         "                     model KATAKANA); without --chinese on or --model it means the\n"
         "                     international model\n"
         "  --paper-out, --cover-open, --offline\n"
         "                     start stopped: nothing prints, status requests are answered, up\n"
         "                     to 4 KiB wait and the rest stays with the sender until the\n"
         "                     window's buttons clear the fault\n"
         "  --faults-clear-after SEC\n"
         "                     clear those faults by themselves after SEC seconds\n"
         "  --paper-near-end   start with the paper near its end (still printing)\n"
         "  --drawer-close-after SEC\n"
         "                     a drawer pulse opens the drawer for SEC seconds (default 3);\n"
         "                     0: the drawer never opens\n"
         "  --idle-timeout SEC close a TCP client that sends nothing for SEC seconds\n"
         "                     (default 30; 0: never)\n"
         "\n"
         "Output:\n"
         "  --headless         no window\n"
         "  --events FILE|-    one JSON object per line for each event\n"
         "  --png DIR          draw each job to DIR/receipt-NNNN.png\n"
         "  --pdf FILE         draw every receipt to FILE, one page a cut\n"
         "  --capture FILE     write the raw bytes of every job to FILE, as received\n"
         "\n"
         "  -h, --help         show this help and exit\n"
         "  -v, --version      show the version and exit\n";
}

namespace {

// The port of "[HOST:]PORT" is a number up to 65535; 0 lets the kernel pick one.
void CheckPort(const std::string& address) {
  // The last colon splits host from port, so any colons in the host stay with the host; with no
  // colon the whole text is the port.
  const auto colon = address.rfind(':');
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  // Limiting the port to five digits keeps std::stoi from overflowing: "99999" reaches the range
  // check and fails there, "123456" fails here. "host:" leaves an empty port and is rejected.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) > 65535) {
    throw std::invalid_argument("--tcp: port " + port + " is not in 1-65535 (0: any free port)");
  }
}

// Seconds, with a fraction if wanted: "3", "0.5". Read without the locale's decimal point.
std::chrono::milliseconds Seconds(const std::string& option, const std::string& text) {
  // std::from_chars ignores the locale, so "0.5" parses the same everywhere; the starting -1 is
  // replaced on success.
  double seconds = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The text must be consumed to its end, so "3s" fails. The negated comparison rejects NaN as
  // well as negative values, and the upper bound rejects infinity.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0) || seconds > 86400) {
    throw std::invalid_argument(option + " takes seconds from 0 to 86400");
  }
  // Rounded to whole milliseconds: "0.5" gives 500 ms, "0.0004" gives 0.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// A built-in name, a file, or FILE:NAME for one profile of a file that holds several.
escpos::TProfile ReadProfile(const std::string& arg) {
  // A built-in name wins over a file of the same name in the working directory.
  if (const escpos::TProfile* builtIn = escpos::FindProfile(arg)) return *builtIn;
  std::string path = arg, pick;
  // Only text that is not an existing file is split at its last colon into FILE and NAME; a colon
  // at position 0 is not a split, so ":x" stays whole.
  if (::access(path.c_str(), F_OK) != 0) {
    if (const auto colon = arg.rfind(':'); colon != std::string::npos && colon > 0) {
      path = arg.substr(0, colon);
      pick = arg.substr(colon + 1);
    }
    // A word that is no file was meant as a built-in name.
    if (::access(path.c_str(), F_OK) != 0 && path.find('/') == std::string::npos &&
        path.find('.') == std::string::npos) {
      throw std::invalid_argument("--profile: no built-in profile " + arg +
                                  " (see --profiles), nor a file of that name");
    }
  }
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    throw TIoError(err, "cannot read the profile " + path);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw TIoError(err, "cannot read the profile " + path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The whole database is a few MB; anything far larger is not a profile.
    if (text.size() > (std::size_t{64} << 20)) {
      throw std::invalid_argument("--profile: " + path + " is too large for a profile");
    }
  }
  escpos::TProfile profile;
  std::string error;
  // pick is empty unless FILE:NAME was split above.
  if (!escpos::ParseProfile(text, pick, profile, error)) {
    throw std::invalid_argument("--profile: " + path + ": " + error);
  }
  return profile;
}

}  // namespace

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  // Help and version win over a wrong word anywhere else on the line.
  std::string error;
  // Each word's error is caught inside the loop, so parsing goes on and a later --help or
  // --version is still seen.
  for (int i = 1; i < argc; ++i) {
    try {
      const std::string arg = argv[i];
      // Takes the next word as the value and advances i past it so that it is not read as an
      // option; "--events" as the last word throws "--events needs a value".
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--headless") {
        o.headless = true;
      } else if (arg == "--events") {
        o.events = value();
      } else if (arg == "--serial") {
        o.serial = value();
      } else if (arg == "--tcp") {
        o.tcp = value();
        CheckPort(o.tcp);
      } else if (arg == "--fifo") {
        o.fifo = value();
      } else if (arg == "--decode") {
        o.decode = value();
      } else if (arg == "--expect") {
        o.expect = value();
      } else if (arg == "--diff") {
        o.diff = value();
      } else if (arg == "--tolerance") {
        const std::string text = value();
        double pct = -1;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pct);
        // Same checks as Seconds: the whole text must parse, NaN and negatives fail, and 100 is
        // the upper limit.
        if (ec != std::errc() || end != text.data() + text.size() || !(pct >= 0) || pct > 100) {
          throw std::invalid_argument("--tolerance takes a percentage from 0 to 100");
        }
        o.tolerance = pct;
      } else if (arg == "--png") {
        o.png = value();
      } else if (arg == "--capture") {
        o.capture = value();
      } else if (arg == "--chinese") {
        const std::string on = value();
        if (on != "on" && on != "off") throw std::invalid_argument("--chinese takes on or off");
        // Stored as 1 or 0; -1 means --chinese was not given, which Decoder and the conflict check
        // below test for.
        o.chinese = on == "on" ? 1 : 0;
      } else if (arg == "--model") {
        o.model = value();
        // Parsed here only to reject a bad name early; Decoder parses the stored name again.
        escpos::TModel model;
        if (!escpos::ParseModel(o.model, model)) {
          throw std::invalid_argument(
              "--model takes international, simplified-chinese, "
              "japanese, korean or traditional-chinese");
        }
      } else if (arg == "--flow") {
        const std::string flow = value();
        if (flow != "xonxoff" && flow != "none") {
          throw std::invalid_argument("--flow takes xonxoff or none");
        }
        o.xonXoff = flow == "xonxoff";
      } else if (arg == "--no-pacing") {
        o.pacing = false;
      } else if (arg == "--paper") {
        const std::string mm = value();
        if (mm != "58" && mm != "80") throw std::invalid_argument("--paper takes 58 or 80");
        // std::stoi cannot fail here, as only "58" and "80" get this far.
        o.paper = std::stoi(mm);
      } else if (arg == "--profile") {
        // Reading a profile can also throw TIoError, caught below with its own prefix.
        o.profile = ReadProfile(value());
      } else if (arg == "--profiles") {
        o.listProfiles = true;
      } else if (arg == "--unsupported") {
        const std::string mode = value();
        if (mode == "ignore") {
          o.unsupported = TUnsupportedMode::Ignore;
        } else if (mode == "mark") {
          o.unsupported = TUnsupportedMode::Mark;
        } else if (mode == "print") {
          o.unsupported = TUnsupportedMode::Print;
        } else {
          throw std::invalid_argument("--unsupported takes ignore, mark or print");
        }
      } else if (arg == "--strict") {
        o.strict = true;
      } else if (arg == "--pdf") {
        o.pdf = value();
      } else if (arg == "--codepage") {
        o.codePage = value();
        if (!escpos::HasCodePage(o.codePage)) {
          throw std::invalid_argument("unknown code page " + o.codePage);
        }
      } else if (arg == "--paper-out") {
        o.paperOut = true;
      } else if (arg == "--cover-open") {
        o.coverOpen = true;
      } else if (arg == "--offline") {
        o.offline = true;
      } else if (arg == "--paper-near-end") {
        o.paperNearEnd = true;
      } else if (arg == "--drawer-close-after") {
        o.drawerCloseAfter = Seconds(arg, value());
      } else if (arg == "--faults-clear-after") {
        o.faultsClearAfter = Seconds(arg, value());
      } else if (arg == "--idle-timeout") {
        o.idleTimeout = Seconds(arg, value());
      } else if (arg == "--help" || arg == "-h") {
        o.help = true;
      } else if (arg == "--version" || arg == "-v") {
        o.version = true;
      } else {
        // An unknown word is kept as an error like a bad value, so it does not stop --help later
        // on the line.
        throw std::invalid_argument("unknown option " + arg);
      }
    } catch (const std::invalid_argument& e) {
      // Only the first error is kept, so the message names the earliest bad word.
      if (error.empty()) error = e.what();
    } catch (const TIoError& e) {  // a profile file that cannot be read
      if (error.empty()) error = std::string("--profile: ") + e.what();
    }
  }
  // The cross-option checks run only when no word was bad, so at most one message is ever raised.
  if (error.empty() && !o.model.empty() && o.chinese != -1) {
    error = "--chinese and --model both name the model: give one of them";
  }
  if (error.empty() && o.strict && o.decode.empty()) {
    error = "--strict judges a decode: give --decode FILE too";
  }
  if (error.empty() && !o.expect.empty() && o.decode.empty()) {
    error = "--expect compares a decoded receipt: give --decode FILE too";
  }
  // With --help, --version or --profiles the error is dropped, as those exit before the other
  // options are used.
  if (!error.empty() && !o.help && !o.version && !o.listProfiles)
    throw std::invalid_argument(error);
  if (!o.expect.empty() && o.diff.empty()) {
    // A ".png" suffix is replaced and any other name is extended: "golden.png" and "golden" both
    // give "golden.diff.png". A name of just ".png" is too short to strip and gives
    // ".png.diff.png".
    const bool png = o.expect.size() > 4 && o.expect.compare(o.expect.size() - 4, 4, ".png") == 0;
    o.diff = (png ? o.expect.substr(0, o.expect.size() - 4) : o.expect) + ".diff.png";
  }
  return o;
}

escpos::TDecoderOptions TOptions::Decoder() const {
  // Starts from the profile's own settings; each option below overrides only what was given.
  escpos::TDecoderOptions d = escpos::DecoderOptionsFor(profile);
  // paper 0 means --paper was not given and the profile's width stays.
  if (paper != 0) d.paperDots = paper == 58 ? 384 : 576;
  if (!model.empty()) {
    // The result is not checked, as ParseOptions already rejected names it cannot parse.
    escpos::ParseModel(model, d.model);
  } else if (chinese != -1) {
    d.model = chinese == 1 ? escpos::TModel::SimplifiedChinese : escpos::TModel::International;
  } else if (!codePage.empty()) {
    // A page named for the start is meant to print: the international model.
    d.model = escpos::TModel::International;
  }
  // Japanese printers start with the Katakana page.
  d.codePage = !codePage.empty()                     ? codePage
               : d.model == escpos::TModel::Japanese ? "KATAKANA"
                                                     : "CP437";
  // For example, --codepage CP858 alone gives the international model with CP858; no model options
  // give the profile's model with CP437, or KATAKANA when that model is Japanese.
  return d;
}

TEngineOptions TOptions::Engine() const {
  TEngineOptions e;
  e.pacing = pacing;
  e.xonXoff = xonXoff;
  e.decoder = Decoder();
  e.capture = capture;
  e.idleTimeout = idleTimeout;
  e.faultsClearAfter = faultsClearAfter;
  // Only when no endpoint was named: then both the serial link and TCP are opened, TCP only if the
  // port is free.
  if (serial.empty() && tcp.empty() && fifo.empty()) {
    e.serialLink = DefaultSerialLink();
    e.tcp = "127.0.0.1:9100";
    e.tcpIfFree = true;
    return e;
  }
  // Once any endpoint is named, only the named ones are set: --tcp 9100 alone leaves serialLink
  // and fifo empty.
  e.serialLink = serial;
  e.tcp = tcp;
  e.fifo = fifo;
  return e;
}
