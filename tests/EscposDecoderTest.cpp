/*
 * Feeds byte strings to the printer decoder in escpos and compares the events it reports, each
 * turned into JSON by escpos::AppendJson, with expected JSON built by the small helpers below.
 * Decode gives a fresh TDecoder the bytes whole or in fixed chunks, ends the job, and returns what
 * a TRecorder collected. Cases() holds one shared table, so one test decodes it whole and another
 * in small chunks and both must see the same events. Other tests build a TDecoder from options or
 * a profile, feed it directly, and read events or printer state through their own TSink. Status,
 * profile and model functions are also called directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Decoder.h"
#include "Profiles.h"

namespace {

using namespace std::string_literals;
using escpos::TDecoder;
using escpos::TEvent;
using escpos::TPrinterState;

// Every event as its JSON form, the endpoint left out.
class TRecorder : public escpos::TSink {
 public:
  // Printer state the decoder reads through State(). Tests set fields such as paperOut so that the
  // status replies in the events follow them.
  TPrinterState state;
  // Events in the order the decoder reported them, each as one JSON string.
  std::vector<std::string> events;

  void OnEvent(const TEvent& event) override {
    std::string json;
    // "x" is passed as the endpoint only so that its key can be found and removed again below,
    // which keeps every expected string free of it.
    escpos::AppendJson(json, event, "x");
    const std::string endpoint = ",\"endpoint\":\"x\"";
    // Only the first occurrence is erased. If the key is absent, the JSON is kept unchanged.
    if (auto at = json.find(endpoint); at != std::string::npos) json.erase(at, endpoint.size());
    events.push_back(std::move(json));
  }
  // The decoder asks the sink for the current state, and a copy of the public field is returned.
  TPrinterState State() override { return state; }
};

// A chunk of 0 means the whole stream in one Feed. Any other value splits the stream into pieces
// of that size, the last one possibly shorter.
std::vector<std::string> Decode(const std::string& bytes, std::size_t chunk = 0,
                                escpos::TDecoderOptions options = {}) {
  TDecoder decoder(std::move(options));
  TRecorder sink;
  // For "abc\n" (size 4) the chunk becomes 5, so the loop runs once with all four bytes. For an
  // empty string the loop never runs and only EndJob is called.
  if (chunk == 0) chunk = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // substr clamps at the end, so a short last piece is fed as it is.
    decoder.Feed(std::string_view(bytes).substr(at, chunk), sink);
  }
  // EndJob prints text still waiting for LF and reports a command cut short. The "tail" case and
  // the truncated GS v 0 case below depend on it.
  decoder.EndJob(sink);
  return sink.events;
}

// Attributes are appended inside the braces after the text, so each must begin with a comma. The
// text is not JSON-escaped here, so callers pass it already escaped (e.g. "\\\\" for one
// backslash).
std::string Line(const std::string& text, const std::string& attributes = "") {
  return "{\"kind\":\"line\",\"text\":\"" + text + "\"" + attributes + "}";
}
// Feed event JSON for the given number of dots.
std::string Feed(int dots) { return "{\"kind\":\"feed\",\"dots\":" + std::to_string(dots) + "}"; }
// Image event JSON. Attributes follow the height, starting with a comma.
std::string Image(int width, int height, const std::string& attributes = "") {
  return "{\"kind\":\"image\",\"width\":" + std::to_string(width) +
         ",\"height\":" + std::to_string(height) + attributes + "}";
}
// A 1-D barcode with the default module width 3, height 162 and no human-readable text.
std::string Barcode(const std::string& type, const std::string& data, const std::string& text,
                    const std::string& settings = ",\"module\":3,\"height\":162,\"hri\":\"none\"") {
  // The settings string replaces the default as a whole, so a caller changing one setting writes
  // all of them.
  return "{\"kind\":\"barcode\",\"type\":\"" + type + "\",\"data\":\"" + data + "\",\"text\":\"" +
         text + "\"" + settings + "}";
}
// The hex is upper case with no separators, as the decoder reports skipped bytes.
std::string Unknown(const std::string& hex) {
  return "{\"kind\":\"unknown\",\"bytes\":\"" + hex + "\"}";
}

// Prefix bytes, used where a string literal would run into the following hex-looking characters.
const std::string kEsc = "\x1b";
const std::string kGs = "\x1d";
// Builds bytes from ints so that 0 can sit inside the data, where a string literal would end. The
// cast keeps values 128 to 255 as their raw byte.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// One row of the shared table: a name for failure messages, the bytes fed, and the expected events
// in order.
struct TCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};

// What the printer understands: bytes in, events out (each case ends as a job ends).
const std::vector<TCase>& Cases() {
  // The lambda runs once, on the first call. The static keeps the table alive for both tests that
  // walk it.
  static const std::vector<TCase> cases = [] {
    std::vector<TCase> all = {
        {"text line", "abc\n", {Line("abc")}},
        {"numbered batch line, CR ignored, LF prints an empty line",
         "NO2:abc\r\n\n",
         {Line("NO2:abc"), Line("")}},
        {"serial batch header in GB18030",
         B({0xB5, 0xDA, 0x31, 0xD0, 0xD0, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x20, 0xB4, 0xAE,
            0xBF, 0xDA, 0xB4, 0xF2, 0xD3, 0xA1, 0x20, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x0A}),
         {Line("第1行----- 串口打印 -----")}},
        {"GB18030 four-byte character", B({0x81, 0x30, 0x81, 0x30, '\n'}), {Line("\u0080")}},
        {"broken double byte: U+FFFD, then the byte after it",
         B({0xB5, ' ', 'A', '\n'}),
         {Line("\uFFFD A")}},
        {"FS . single-byte CP437, FS & Chinese again",
         "\x1c." + B({0x82, 0xB5, '\n'}) + "\x1c&" + B({0xD6, 0xD0, '\n'}),
         {Line("é╡"), Line("中")}},
        {"ESC t 16: CP1252", "\x1c.\x1bt\x10" + B({0x80, '\n'}), {Line("€")}},
        {"ESC t 11: PC851 Greek",
         "\x1c.\x1bt\x0b" + B({0xB5, 0xD6, 0xE5, 0xE1, 0xE6, 0x9D, 0xEB, 0xD6, '\n'}),
         {Line("Καλημέρα")}},
        {"ESC t 52 and 49: letters that iconv holds back for a combining mark",
         "\x1c.\x1bt\x34" + B({0xC0, 0xC3, 0xD0, 0xF0, '\n'}) + "\x1bt\x31" + B({0xE0, 0xD4, '\n'}),
         {Line("ÀĂĐđ"), Line("אװ")}},
        {"ESC t 30 and 31: TCVN-3, small letters, then the same places in capitals",
         "\x1c.\x1bt\x1e" + B({'V', 'i', 0xD6, 't', ' ', 0xAE, 0xF7, 0xB0, '\n'}) + "\x1bt\x1f" +
             B({'V', 'i', 0xD6, 't', ' ', 0xAE, 0xF7, 0xA1, '\n'}),
         {Line("Việt đữ\uFFFD"), Line("ViỆt ĐỮĂ")}},
        {"ESC t 21: Thai character code 11",
         "\x1c.\x1bt\x15" + B({0xCA, 0xC7, 0xD1, 0xCA, 0xB4, 0xD5, '\n'}),
         {Line("สวัสดี")}},
        {"ESC t 53: KZ-1048", "\x1c.\x1bt\x35" + B({0x80, 0xA3, 0xAF, 0xBA, '\n'}), {Line("ЂӘҮғ")}},
        {"PC857 and PC858 as the printers define them: the euro at 0xD5",
         "\x1c.\x1bt\x0d" + B({0xD5, 0x8D, '\n'}) + "\x1bt\x13" + B({0xD5, '\n'}),
         {Line("€ı"), Line("€")}},
        {"ESC @ clears the buffer and turns Chinese mode back on",
         "junk\x1c.\x1b@" + B({0xD6, 0xD0}) + "abc\n",
         {Line("中abc")}},
        {"text without LF prints at the end of the job", "tail", {Line("tail")}},
        {"HT to the next 8-column stop", "a\tb\n", {Line("a       b")}},
        {"wraps at 48 columns of font A",
         std::string(50, 'a') + "\n",
         {Line(std::string(48, 'a')), Line("aa")}},
        {"wraps at 64 columns of font B",
         "\x1bM\x01" + std::string(66, 'b') + "\n",
         {Line(std::string(64, 'b'), ",\"font\":\"B\""), Line("bb", ",\"font\":\"B\"")}},
        {"double width halves the columns",
         "\x1d!\x10" + std::string(25, 'w') + "\n",
         {Line(std::string(24, 'w'), ",\"width\":2"), Line("w", ",\"width\":2")}},
        {"a double-byte character takes two columns",
         [] {
           // 25 double-byte characters fill 50 columns. Only 24 fit in the 48 columns of font A,
           // so the 25th wraps onto a line of its own.
           std::string s;
           for (int i = 0; i < 25; ++i) s += B({0xD6, 0xD0});
           return s + "\n";
         }(),
         {Line([] {
            std::string s;
            for (int i = 0; i < 24; ++i) s += "中";
            return s;
          }()),
          Line("中")}},
        {"ESC ! bold, double height and width, underline",
         "\x1b!\xb8Hi\n\x1b!\x00n\n"s,
         {Line("Hi", ",\"bold\":true,\"underline\":1,\"width\":2,\"height\":2"), Line("n")}},
        {"ESC E bold on and off",
         kEsc + "E" + B({1}) + "B\n" + kEsc + "E" + B({0}) + "N\n",
         {Line("B", ",\"bold\":true"), Line("N")}},
        {"ESC - underline 2", "\x1b-2u\n", {Line("u", ",\"underline\":2")}},
        {"ESC a center and right",
         "\x1b"
         "a\x01"
         "c\n\x1b"
         "a2r\n",
         {Line("c", ",\"align\":\"center\""), Line("r", ",\"align\":\"right\"")}},
        {"GS ! sizes", "\x1d!\x21X\n", {Line("X", ",\"width\":3,\"height\":2")}},
        {"GS B reverse",
         "\x1d"
         "B\x01"
         "R\n",
         {Line("R", ",\"reverse\":true")}},
        {"ESC 2 and ESC 3 take no room on paper of their own",
         "\x1b"
         "3\x50"
         "a\n\x1b"
         "2b\n",
         {Line("a"), Line("b")}},
        {"ESC d prints and feeds",
         "a\x1b"
         "d\x03",
         {Line("a"), "{\"kind\":\"feed\",\"dots\":60}"}},
        {"ESC J feeds dots", "\x1bJ\x14", {"{\"kind\":\"feed\",\"dots\":20}"}},
        {"GS V cuts, printing what is pending",
         "abc\x1dV\x00\x1dV1\x1dV\x42\x05\x1bi\x1bm"s,
         {Line("abc"), "{\"kind\":\"cut\",\"partial\":false}",
          "{\"kind\":\"cut\",\"partial\":true}", "{\"kind\":\"feed\",\"dots\":5}",
          "{\"kind\":\"cut\",\"partial\":true}", "{\"kind\":\"cut\",\"partial\":false}",
          "{\"kind\":\"cut\",\"partial\":true}"}},
        {"the program's drawer kick",
         B({0x1B, 0x70, 0x00, 0x3C, 0xFF}),
         {"{\"kind\":\"drawer\",\"pin\":2,\"on_ms\":120,\"off_ms\":510}"}},
        {"ESC p on pin 5",
         "\x1bp1\x0a\x14",
         {"{\"kind\":\"drawer\",\"pin\":5,\"on_ms\":20,\"off_ms\":40}"}},
        {"DLE DC4 real-time pulse",
         B({0x10, 0x14, 1, 1, 3}),
         {"{\"kind\":\"drawer\",\"pin\":5,\"on_ms\":300,\"off_ms\":300}"}},
        {"DLE EOT 1..4 answered",
         B({0x10, 4, 1, 0x10, 4, 2, 0x10, 4, 3, 0x10, 4, 4}),
         {"{\"kind\":\"status\",\"n\":1,\"reply\":\"12\"}",
          "{\"kind\":\"status\",\"n\":2,\"reply\":\"12\"}",
          "{\"kind\":\"status\",\"n\":3,\"reply\":\"12\"}",
          "{\"kind\":\"status\",\"n\":4,\"reply\":\"12\"}"}},
        {"GS v 0 raster image",
         "\x1dv0" + B({0, 2, 0, 3, 0}) + std::string(6, '\xff'),
         {"{\"kind\":\"image\",\"width\":16,\"height\":3}"}},
        {"ESC * 24-dot bit image",
         "\x1b*" + B({33, 2, 0}) + std::string(6, '\x0a'),
         {"{\"kind\":\"image\",\"width\":2,\"height\":24}"}},
        {"GS k function B CODE128 and function A EAN13",
         "\x1dk" + B({73, 4}) + "{B12" + "\x1dk" + B({2}) + "4901234567894" + B({0}),
         {Barcode("CODE128", "{B12", "12"), Barcode("EAN13", "4901234567894", "4901234567894")}},
        {"Code 128 code set C: each byte a pair of digits",
         "\x1dk" + B({73, 6, '{', 'C', 12, 34, 56, 78}),
         {Barcode("CODE128", "{C\\u000C\\\"8N", "12345678")}},
        {"GS w, GS h and GS H below, above, both; ESC a centres the bars",
         "\x1dw\x02\x1dh\x50\x1dH\x02\x1b"
         "a1\x1dk" +
             B({69, 2}) + "AB\x1dH1\x1dk" + B({69, 1}) + "C\x1dH3\x1dk" + B({69, 1}) + "D",
         {Barcode("CODE39", "AB", "*AB*",
                  ",\"module\":2,\"height\":80,\"hri\":\"below\",\"align\":\"center\""),
          Barcode("CODE39", "C", "*C*",
                  ",\"module\":2,\"height\":80,\"hri\":\"above\",\"align\":\"center\""),
          Barcode("CODE39", "D", "*D*",
                  ",\"module\":2,\"height\":80,\"hri\":\"both\",\"align\":\"center\"")}},
        {"GS k 72..79: Code 93, GS1-128, GS1 DataBar and Code 128 auto by their length byte",
         "\x1dk" + B({72, 2}) + "AB" + "\x1dk" + B({74, 4}) + "{A12" + "\x1dk" + B({75, 3}) +
             "123" + "\x1dk" + B({76, 1}) + "1" + "\x1dk" + B({77, 1}) + "1" + "\x1dk" +
             B({78, 2}) + "12" + "\x1dk" + B({79, 3}) + "a{b" + "x\n",
         {Barcode("CODE93", "AB", "AB"), Barcode("GS1-128", "{A12", "12"),
          Barcode("GS1-DATABAR", "123", "123"), Barcode("GS1-DATABAR-TRUNCATED", "1", "1"),
          Barcode("GS1-DATABAR-LIMITED", "1", "1"), Barcode("GS1-DATABAR-EXPANDED", "12", "12"),
          Barcode("CODE128-AUTO", "a{b", "a{b"), Line("x")}},
        {"GS ( k QR: size, level, store, print",
         "\x1d(k" + B({3, 0, 49, 67, 5}) + "\x1d(k" + B({3, 0, 49, 69, 49}) + "\x1d(k" +
             B({8, 0, 49, 80, 48}) + "hello" + "\x1d(k" + B({3, 0, 49, 81, 48}),
         {"{\"kind\":\"barcode\",\"type\":\"QR\",\"data\":\"hello\",\"module\":5,\"level\":"
          "\"M\"}"}},
        {"GS ( k PDF417: columns, rows, module, row height, level, store, print",
         "\x1d(k" + B({3, 0, 48, 65, 4}) + "\x1d(k" + B({3, 0, 48, 66, 10}) + "\x1d(k" +
             B({3, 0, 48, 67, 2}) + "\x1d(k" + B({3, 0, 48, 68, 4}) + "\x1d(k" +
             B({4, 0, 48, 69, 48, 51}) + "\x1d(k" + B({3, 0, 48, 70, 0}) + "\x1d(k" +
             B({6, 0, 48, 80, 48}) + "pdf" + "\x1d(k" + B({3, 0, 48, 81, 48}),
         {"{\"kind\":\"barcode\",\"type\":\"PDF417\",\"data\":\"pdf\",\"module\":2,"
          "\"row_height\":8,\"columns\":4,\"rows\":10,\"level\":3}"}},
        {"unknown commands skipped by their length",
         "\x1bz\x01"
         "\x1d(L" +
             B({2, 0, 48, 48}) + "a\n",
         {Unknown("1B7A01"), Unknown("1D284C02003030"), Line("a")}},
        {"ESC 4 (italic to some libraries) is no command: one unknown of three bytes",
         "\x1b"
         "4\x01i\n",
         {Unknown("1B3401"), Line("i")}},
        {"ESC $ and ESC \\ move the print position in dots",
         "a\x1b$" + B({0x30, 0}) + "b\x1b\\" + B({0x18, 0}) + "c\n",
         {Line("a   b  c")}},
        {"a move to the left: later text goes where the paper is, gaps read as spaces",
         "AB\x1b$" + B({120, 0}) + "C\x1b$" + B({24, 0}) + "D\n",
         {Line("ABD       C")}},
        {"a table's borders first, then its cells' text over the spaces between them",
         "|" + std::string(10, ' ') + "|" + std::string(6, ' ') + "|\x1b$" + B({12, 0}) +
             "Apple\x1b$" + B({144, 0}) + "3.00\n",
         {Line("|Apple     |3.00  |")}},
        {"ESC \\ back over printed text: a letter replaces the one under it, a space does not",
         "ABC\x1b\\" + B({0xE8, 0xFF}) + "x\x1b\\" + B({0xF4, 0xFF}) + " \n",
         {Line("AxC")}},
        {"moves outside the print area are ignored",
         "a\x1b$" + B({0x58, 0x02}) + "b\x1b\\" + B({0x00, 0xFF}) + "c\n",
         {Line("abc")}},
        {"a move that is no whole number of cells places the text exactly",
         "\x1b$" + B({30, 0}) + "ab\n",
         {Line("   ab", ",\"spans\":[{\"text\":\"ab\",\"x\":30}]")}},
        {"a centred title after a move: the line has the title's size, and its place",
         "\x1b"
         "a1\x1b\\" +
             B({30, 0}) + "\x1d!\x11Title\n",
         {Line(" Title",
               ",\"align\":\"center\",\"width\":2,\"height\":2,\"spans\":[{\"text\":"
               "\"Title\",\"x\":243,\"width\":2,\"height\":2}]")}},
        {"a line of mixed sizes reports each span",
         "Total \x1d!\x11"
         "9,90" +
             B({0x1d, '!', 0}) + " EUR\n",
         {Line("Total 9,90 EUR",
               ",\"spans\":[{\"text\":\"Total \",\"x\":0},{\"text\":\"9,90\",\"x\":72,"
               "\"width\":2,\"height\":2},{\"text\":\" EUR\",\"x\":168}]")}},
        {"GS L moves text, images and codes right; GS W narrows the line",
         "\x1dL" + B({0x50, 0x01}) + "R\n\x1dv0" + B({0, 1, 0, 1, 0, 0xFF}) + "\x1dk" + B({69, 1}) +
             "A" + "\x1dL" + B({0, 0}) + "\x1dW" + B({120, 0}) + std::string(12, 'w') + "\n",
         {Line("R", ",\"left\":336,\"area_width\":240,\"spans\":[{\"text\":\"R\",\"x\":336}]"),
          Image(8, 1, ",\"left\":336,\"area_width\":240"),
          Barcode("CODE39", "A", "*A*",
                  ",\"module\":3,\"height\":162,\"hri\":\"none\",\"left\":336,\"area_width\":240"),
          Line(std::string(10, 'w'),
               ",\"left\":0,\"area_width\":120,\"spans\":[{\"text\":\"wwwwwwwwww\",\"x\":0}]"),
          Line("ww", ",\"left\":0,\"area_width\":120,\"spans\":[{\"text\":\"ww\",\"x\":0}]")}},
        {"GS L in the middle of a line counts from the next line; ESC @ clears it",
         "a\x1dL" + B({48, 0}) + "b\nc\n\x1b@d\n",
         {Line("ab"),
          Line("c", ",\"left\":48,\"area_width\":528,\"spans\":[{\"text\":\"c\",\"x\":48}]"),
          Line("d")}},
        {"EAN-13, UPC-A, EAN-8 and UPC-E print the check digit the printer adds",
         "\x1dk" + B({2}) + "490123456789" + B({0}) + "\x1dk" + B({65, 11}) + "03600029145" +
             "\x1dk" + B({68, 7}) + "9638507" + "\x1dk" + B({66, 6}) + "123456" + "\x1dk" + B({4}) +
             "*AB*" + B({0}),
         {Barcode("EAN13", "490123456789", "4901234567894"),
          Barcode("UPC-A", "03600029145", "036000291452"), Barcode("EAN8", "9638507", "96385074"),
          Barcode("UPC-E", "123456", "01234565"), Barcode("CODE39", "*AB*", "*AB*")}},
        {"GS ( L store and print graphics; GS 8 L the same with a four-byte length",
         "\x1d(L" + B({12, 0, 48, 112, 48, 1, 1, 49, 8, 0, 2, 0, 0xF0, 0x0F}) + "\x1d(L" +
             B({2, 0, 48, 50}) + "\x1d\x38L" +
             B({11, 0, 0, 0, 48, 112, 48, 2, 2, 49, 8, 0, 1, 0, 0xFF}) + "\x1d(L" +
             B({2, 0, 48, 2}),
         {Image(8, 2), Image(16, 2)}},
        {"GS v 0 modes 1 to 3 double the width, the height or both",
         "\x1dv0" + B({1, 1, 0, 1, 0, 0x80}) + "\x1dv0" + B({50, 1, 0, 1, 0, 0x80}) + "\x1dv0" +
             B({3, 1, 0, 1, 0, 0x80}),
         {Image(16, 1), Image(8, 2), Image(16, 2)}},
        {"ESC a places images",
         "\x1b"
         "a\x02\x1dv0" +
             B({0, 1, 0, 1, 0, 0}),
         {Image(8, 1, ",\"align\":\"right\"")}},
        {"ESC * strips follow the line spacing: ESC 3 24 makes them touch, ESC J counts from the "
         "top",
         "\x1b"
         "3\x18\x1b*" +
             B({33, 1, 0, 1, 2, 3}) + "\n\x1b" + "2\x1b*" + B({33, 1, 0, 1, 2, 3}) +
             "\x1bJ\x30\x1b*" + B({33, 1, 0, 1, 2, 3}) + "\n",
         {Image(1, 24), Image(1, 24), Feed(24), Image(1, 24), Feed(6)}},
        {"unknown barcode type: three bytes",
         "\x1dk" + B({80}) + "a\n",
         {"{\"kind\":\"unknown\",\"bytes\":\"1D6B50\"}", Line("a")}},
        {"unknown control byte",
         B({7}) + "a\n",
         {"{\"kind\":\"unknown\",\"bytes\":\"07\"}", Line("a")}},
        {"DLE without a real-time command: the next byte is text",
         B({0x10}) + "x\n",
         {"{\"kind\":\"unknown\",\"bytes\":\"10\"}", Line("x")}},
        {"function A barcode ended by a byte it cannot hold",
         "\x1dk" + B({4}) + "AB\n",
         {"{\"kind\":\"unknown\",\"bytes\":\"1D6B044142\"}", Line("")}},
        {"a command cut short by the end of the job",
         "\x1dv0" + B({0, 10, 0, 10, 0}) + "abcde",
         {"{\"kind\":\"unknown\",\"bytes\":\"1D7630000A000A00\"}"}},
    };
    // Commands that print nothing here: their parameters are consumed, whatever their values.
    const std::pair<const char*, std::string> silent[] = {
        {"ESC B n t beeper", kEsc + "B" + B({2, 3})},
        {"ESC { n upside down", kEsc + "{" + B({1})},
        {"ESC R n international set", kEsc + "R" + B({3})},
        {"ESC SP n character spacing", kEsc + " " + B({2})},
        {"ESC c 3 n paper sensors", kEsc + "c3" + B({0})},
        {"ESC c 4 n paper sensors to stop", kEsc + "c4" + B({0x0a})},
        {"ESC c 5 n panel buttons", kEsc + "c5" + B({0})},
        {"GS P x y motion units", kGs + "P" + B({0xb4, 0xb4})},
        {"GS f n HRI font", kGs + "f" + B({1})},
        {"FS ! n Kanji print mode", "\x1c!" + B({0x0c})},
        {"FS - n Kanji underline", "\x1c-" + B({0x0a})},
        {"FS S n1 n2 Kanji spacing", "\x1cS" + B({0x0a, 0x0a})},
        {"FS W n Kanji quadruple size", "\x1cW" + B({0x0a})},
        {"GS ( L dot density", kGs + "(L" + B({4, 0, 48, 49, 50, 50})},
    };
    // Each silent command is followed by "ok\n", and the only event allowed is that line. A
    // parameter byte left unconsumed would show up as text or as an unknown event.
    for (const auto& [name, bytes] : silent) all.push_back({name, bytes + "ok\n", {Line("ok")}});
    return all;
  }();
  // Returned by reference, so callers share the one table built above.
  return cases;
}

// Each case is decoded whole. The case name is streamed with the failure.
TEST(EscposDecoder, TableOfCommands) {
  for (const TCase& c : Cases()) EXPECT_EQ(Decode(c.bytes), c.events) << c.name;
}

// Whatever the chunks, the events are those of the whole stream.
TEST(EscposDecoder, AnyChunkingDecodesAsWhole) {
  // Chunk sizes 1, 2, 3 and 7 split most commands inside their prefix, their parameters or their
  // data, so the decoder must carry partial commands from one Feed to the next.
  for (const TCase& c : Cases()) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      EXPECT_EQ(Decode(c.bytes, chunk), c.events) << c.name << ", chunks of " << chunk;
    }
  }
}

// 384 dots at 12 dots per font A column gives 32 columns, and at 9 per font B column gives 42
// (rounded down). So 33 'a' and 43 'b' each wrap one character.
TEST(EscposDecoder, PaperWidthAndDefaultCodePageAreOptions) {
  escpos::TDecoderOptions narrow;
  narrow.paperDots = 384;  // 58 mm: 32 columns of font A, 42 of font B
  // With CP1252 as the default page, 0x80 reads as the euro sign without any ESC t.
  narrow.codePage = "CP1252";
  narrow.model = escpos::TModel::International;
  TDecoder decoder(narrow);
  TRecorder sink;
  decoder.Feed(std::string(33, 'a') + "\n\x1bM\x01" + std::string(43, 'b') + "\n" + B({0x80, '\n'}),
               sink);
  // ESC @ turns font B off, since the last line has no font attribute. The default code page from
  // the options stays in force after it. No EndJob is needed because every line ends with LF.
  decoder.Feed("\x1b@" + B({0x80, '\n'}), sink);
  EXPECT_EQ(sink.events, (std::vector<std::string>{Line(std::string(32, 'a')), Line("a"),
                                                   Line(std::string(42, 'b'), ",\"font\":\"B\""),
                                                   Line("b", ",\"font\":\"B\""),
                                                   Line("€", ",\"font\":\"B\""), Line("€")}));
}

// A sender that prints over the same place again and again: the line keeps what the paper
// shows, not every character sent.
TEST(EscposDecoder, OverprintingForeverKeepsOneLine) {
  // Each round moves back 24 dots (0xFFE8 is -24 as a signed little-endian value), which is two
  // 12-dot cells, and writes two letters over "AB". The last round, i = 19999, is odd, so "xy" is
  // what remains.
  std::string bytes = "AB";
  for (int i = 0; i < 20000; ++i) bytes += "\x1b\\" + B({0xE8, 0xFF}) + (i % 2 ? "xy" : "yx");
  EXPECT_EQ(Decode(bytes + "\n"), std::vector<std::string>{Line("xy")});
}

// Line pitch is what ESC 3 / ESC 2 set, but never less than the line's tallest character.
TEST(EscposDecoder, LinePitchIsTheSpacingButAtLeastTheCharacterHeight) {
  // Keeps only the lineSpacing of line events, so feeds and other events cannot shift the list.
  struct TPitchSink : escpos::TSink {
    std::vector<int> pitches;
    void OnEvent(const TEvent& e) override {
      if (e.kind == escpos::TEventKind::Line) pitches.push_back(e.lineSpacing);
    }
  } sink;
  // Default options, so font A lines are 24 dots high here.
  TDecoder decoder;
  decoder.Feed(
      "\x1b"
      "3" +
          B({0}) +
          "a\n\x1b"
          "3" +
          B({24}) +
          "a\n\x1b"
          "3" +
          B({40}) +
          "a\n\x1bM\x01\x1b"
          "3" +
          B({0}) + "b\n\x1bM" + B({0}) +
          "\x1d!\x01"
          "a\n" +
          B({0x1d, '!', 0}) +
          "x\x1d!\x02y\n\x1b"
          "2a\n",
      sink);
  // font A 24, 24 asked, 40 asked, font B 17, double height 48, triple height on a line of
  // mixed sizes 72, and still triple height after ESC 2 (30)
  EXPECT_EQ(sink.pitches, (std::vector<int>{24, 24, 40, 17, 48, 72, 72}));
}

// Each model with its two-byte set, the commands that switch it and its state after ESC @.
TEST(EscposDecoder, ModelsReadTheirOwnTwoByteSets) {
  using escpos::TModel;
  // Model, a name for failures, bytes, and the expected events. The options are built per case in
  // the loop.
  struct TModelCase {
    TModel model;
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  };
  const TModelCase cases[] = {
      {TModel::Japanese,
       "Shift JIS after FS C 1, half-width katakana from the Katakana page",
       "\x1c"
       "C1" +
           B({0x93, 0xFA, 0x96, 0x7B, ' ', 0xB1, 0xB2, '\n'}),
       {Line("日本 ｱｲ")}},
      {TModel::Japanese,
       "JIS after FS C 0 in Kanji mode only; ESC @ leaves Kanji mode off",
       "\x1c"
       "C0\x1c&F|K\\\x1c.FK\n\x1c&\x1b@FK\n",
       {Line("日本FK"), Line("FK")}},
      {TModel::Japanese,
       "FS ( A (Kanji font) and FS C print nothing",
       "\x1c(A" + B({2, 0, 48, 1}) +
           "\x1c"
           "C1ok\n",
       {Line("ok")}},
      {TModel::Korean,
       "KS C 5601 from 0xA1; FS . prints the code page",
       B({0xC7, 0xD1, 0xB1, 0xB9, '\n', 0x1C, '.', 0x82, '\n'}),
       {Line("한국"), Line("é")}},
      {TModel::TraditionalChinese,
       "Big5, trail bytes from 0x40",
       B({0xA4, 0xA4, 0xA4, 0xE5, 0xA5, 0x40, '\n'}),
       {Line("中文世")}},
      {TModel::SimplifiedChinese, "GB18030, as ever", B({0xD6, 0xD0, '\n'}), {Line("中")}},
      {TModel::International,
       "no two-byte set: FS & changes nothing",
       "\x1c&" + B({0xD6, 0xD0, '\n'}),
       {Line("╓╨")}},
  };
  // Japanese cases also get the KATAKANA default page. All other models keep the default code
  // page.
  for (const TModelCase& c : cases) {
    escpos::TDecoderOptions options;
    options.model = c.model;
    if (c.model == TModel::Japanese) options.codePage = "KATAKANA";
    // Chunk 0 decodes whole and chunk 1 feeds byte by byte, so two-byte characters split across
    // Feeds are covered for every model.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      EXPECT_EQ(Decode(c.bytes, chunk, options), c.events) << c.name;
    }
  }
  escpos::TModel model{};
  // Model names are parsed from lower-case text. An unknown name returns false.
  EXPECT_TRUE(escpos::ParseModel("korean", model));
  EXPECT_EQ(model, TModel::Korean);
  EXPECT_FALSE(escpos::ParseModel("klingon", model));
}

// The ESC t pages written here, where glibc has no table, and a page with no table at all.
TEST(EscposDecoder, CodePagesWithoutAGlibcTable) {
  // International model, so no two-byte set takes the high bytes before the code page does.
  escpos::TDecoderOptions international;
  international.model = escpos::TModel::International;
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"\x1bt\x01" + B({0x9C, 0x95, 0x91, 0x95, 0x9D, 0xB1, 0xF1}), "╭─┬─╮ｱ円"},  // Katakana
      {"\x1bt\x20" + B({0x9F, 0xA0, 0xE9}), "ابل"},                               // PC720
      {"\x1bt\x0c" + B({0xA6, 0xA7, 0x98}), "Ğğİ"},                               // PC853
      {"\x1bt\x29" + B({0xFB, 0xFC}), "٧٨"},                                      // PC1098
      {"\x1bt\x2a" + B({0xB5, 0xD0}), "Ąą"},                                      // PC1118
      {"\x1bt\x2b" + B({0x80, 0xE0}), "Ар"},                                      // PC1119
  };
  // Each page string is decoded alone, with the hex of its bytes in any failure.
  for (const auto& [bytes, text] : pages) {
    EXPECT_EQ(Decode(bytes + "\n", 0, international), std::vector<std::string>{Line(text)})
        << escpos::Hex(bytes);
  }
  // Hiragana (6) has no table: said once a job, and the text prints from CP437.
  EXPECT_EQ(Decode("\x1bt\x06" + B({0x82, '\n'}) + "\x1bt\x06" + B({0x82, '\n'}), 0, international),
            (std::vector<std::string>{Unknown("1B7406"), Line("é"), Line("é")}));
  // Names are matched regardless of case here, since the lower-case "katakana" is found.
  EXPECT_TRUE(escpos::HasCodePage("katakana"));
}

// Every status a host can ask for, against the states that change it: DLE EOT n (one byte,
// bits 1 and 4 set), GS r n (one byte, bit 4 clear) and automatic status back (four bytes, the
// first with bit 4 set). The drawer's pin 3 reads high while the drawer is open.
TEST(EscposDecoder, StatusRepliesFollowThePrinterState) {
  // One status check: a printer state, the reply function under test, its n, and the exact reply
  // bytes. An empty string means no reply for that n.
  struct TStatusCase {
    TPrinterState state;
    std::string (*reply)(int, const TPrinterState&);
    int n;
    std::string expected;
  };
  // AutomaticStatus takes no n, so this wrapper drops it to fit the same function pointer type.
  const auto asb = [](int, const TPrinterState& s) { return escpos::AutomaticStatus(s); };
  const TStatusCase cases[] = {
      {{}, escpos::StatusReply, 1, "\x12"},
      {{.drawerOpen = true}, escpos::StatusReply, 1, "\x16"},
      {{.offline = true}, escpos::StatusReply, 1, "\x1a"},
      {{.paperOut = true}, escpos::StatusReply, 2, "\x32"},
      {{.coverOpen = true}, escpos::StatusReply, 2, "\x16"},
      {{.paperOut = true}, escpos::StatusReply, 4, "\x7e"},
      {{.paperNearEnd = true}, escpos::StatusReply, 4, "\x1e"},
      {{.paperNearEnd = true}, escpos::StatusReply, 1, "\x12"},  // near end still prints
      {{}, escpos::StatusReply, 5, ""},
      {{}, escpos::TransmitStatusReply, 1, std::string(1, '\0')},
      {{.paperNearEnd = true}, escpos::TransmitStatusReply, 49, "\x03"},
      {{.paperOut = true}, escpos::TransmitStatusReply, 1, "\x0f"},
      {{}, escpos::TransmitStatusReply, 2, std::string(1, '\0')},
      {{.drawerOpen = true}, escpos::TransmitStatusReply, 50, "\x01"},
      {{.paperOut = true}, escpos::TransmitStatusReply, 52, std::string(1, '\0')},  // ink
      {{}, escpos::TransmitStatusReply, 3, ""},
      {{}, asb, 0, B({0x10, 0, 0, 0})},
      {{.drawerOpen = true}, asb, 0, B({0x14, 0, 0, 0})},
      {{.coverOpen = true}, asb, 0, B({0x38, 0, 0, 0})},
      {{.paperOut = true}, asb, 0, B({0x18, 0, 0x0F, 0})},
      {{.paperNearEnd = true}, asb, 0, B({0x10, 0, 0x03, 0})},
  };
  // Every reply is computed from the state alone, with no decoder involved. The n is streamed so
  // that a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(c.reply(c.n, c.state), c.expected) << c.n;

  TDecoder decoder;
  TRecorder sink;
  // Paper out, so each reply below must match the paperOut rows of the table above.
  sink.state.paperOut = true;
  // DLE EOT 4 replies 7E. GS r 1 replies 0F. GS r 7 is no known form and becomes a three-byte
  // unknown. GS a 15 replies at once with the current four-byte status. GS a 0 gives no event.
  decoder.Feed(B({0x10, 4, 4, 0x1d, 'r', 1, 0x1d, 'r', 7, 0x1d, 'a', 0x0f, 0x1d, 'a', 0}), sink);
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{
                "{\"kind\":\"status\",\"n\":4,\"reply\":\"7E\"}",
                "{\"kind\":\"status\",\"command\":\"GS r\",\"n\":1,\"reply\":\"0F\"}",
                "{\"kind\":\"unknown\",\"bytes\":\"1D7207\"}",
                "{\"kind\":\"status\",\"command\":\"GS a\",\"n\":15,\"reply\":\"18000F00\"}"}));
  // GS a 0 was the last mask sent, so no automatic status stays enabled.
  EXPECT_EQ(decoder.AutomaticStatusMask(), 0);
}

// GS a n: which changes are sent back by themselves.
TEST(EscposDecoder, AutomaticStatusGoesOutOnTheChangesItsMaskNames) {
  // A mask and the state after a change from the all-clear state. sent says whether that change
  // must go out.
  struct TChangeCase {
    int mask;
    TPrinterState after;
    bool sent;
  };
  const TChangeCase cases[] = {
      {0x01, {.drawerOpen = true}, true},
      {0x02, {.drawerOpen = true}, false},
      {0x02, {.coverOpen = true}, true},
      {0x02, {.paperOut = true}, true},
      {0x08, {.paperNearEnd = true}, true},
      {0x02, {.paperNearEnd = true}, false},
      {0xFF, {}, false},
  };
  for (const auto& c : cases) {
    // The state before is always default, so each row tests one changed field against the mask
    // bits.
    EXPECT_EQ(escpos::AutomaticStatusChanged(c.mask, {}, c.after), c.sent) << c.mask;
  }
}

TEST(EscposDecoder, HugeImageIsSkippedByItsLengthWithoutKeepingIt) {
  // 8,000 x 65,535 bytes would be 500 MB: reported by size, never stored.
  TDecoder decoder;
  TRecorder sink;
  // xL 0x40 and xH 0x1F make 8000 bytes per row (64000 dots), and yL/yH 0xFFFF make 65535 rows.
  // That is 524,280,000 data bytes in all.
  decoder.Feed("\x1dv0" + B({0, 0x40, 0x1f, 0xff, 0xff}), sink);
  // 1 MiB of zeros, fed 400 times, then the remainder. The data thus arrives across many Feeds,
  // and the "ok" line is read only after the last byte.
  const std::string block(1 << 20, '\0');
  for (int i = 0; i < 400; ++i) decoder.Feed(block, sink);
  decoder.Feed(std::string(8000u * 65535u - 400u * block.size(), '\0') + "ok\n", sink);
  // Far wider than the paper, too: said, and cut at the paper's edge.
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{
                "{\"kind\":\"unsupported\",\"command\":\"GS v 0\",\"offset\":0,\"lacks\":\"an "
                "image 64000 dots wide (paper 576): cut at the edge\"}",
                "{\"kind\":\"image\",\"width\":576,\"height\":65535}", Line("ok")}));
}

// Random bytes, bounded in count and time: nothing throws or hangs, chunking changes nothing,
// and after the job ends a known command decodes as ever.
TEST(EscposDecoder, RandomBytesNeverBreakIt) {
  // Each run is bounded both by 3 seconds and by 3000 rounds, whichever ends first. The seed is
  // fixed, so a failure repeats on the next run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::mt19937 random(20261214);
  // Prefix and line bytes more often than by chance, so commands start everywhere.
  const std::string common = "\x1b\x1d\x1c\x10\x0a\x00\x04\x14(kv0V!";
  int rounds = 0;
  for (; rounds < 3000 && std::chrono::steady_clock::now() < end; ++rounds) {
    // Lengths from 0 to 399. About one byte in three comes from common.
    std::string bytes(random() % 400, '\0');
    for (char& c : bytes) {
      c = random() % 3 == 0 ? common[random() % common.size()] : static_cast<char>(random());
    }
    TDecoder decoder;
    TRecorder whole, pieces;
    // The same decoder is reused after EndJob, with ESC @ before "abc". Whatever the random bytes
    // left behind, the last event must be that line.
    decoder.Feed(bytes, whole);
    decoder.EndJob(whole);
    decoder.Feed("\x1b@abc\n", whole);
    ASSERT_FALSE(whole.events.empty());
    // The random bytes are streamed in hex so that a failing input can be replayed.
    ASSERT_EQ(whole.events.back(), Line("abc")) << escpos::Hex(bytes);

    TDecoder chunked;
    for (std::size_t at = 0; at < bytes.size();) {
      // Piece sizes from 1 to 9 drawn afresh each time, so command boundaries fall at varied
      // places.
      const std::size_t n = 1 + random() % 9;
      chunked.Feed(std::string_view(bytes).substr(at, n), pieces);
      at += n;
    }
    chunked.EndJob(pieces);
    chunked.Feed("\x1b@abc\n", pieces);
    // The pieces must give exactly the events of the whole stream, including those after the job
    // end and ESC @.
    ASSERT_EQ(pieces.events, whole.events) << escpos::Hex(bytes);
  }
  // Guards against a machine so slow that the 3 seconds ran out before enough inputs were tried.
  EXPECT_GT(rounds, 100);
}

// The offset is the command's first byte within the job, counted from 0.
std::string Unsupported(const std::string& command, int offset, const std::string& lacks) {
  return "{\"kind\":\"unsupported\",\"command\":\"" + command +
         "\",\"offset\":" + std::to_string(offset) + ",\"lacks\":\"" + lacks + "\"}";
}

// The simple profile prints text, cuts and kicks the drawer; everything else it lacks is said
// with the command's offset in the job, and nothing of it printed. The bytes after it print.
TEST(EscposProfile, WhatTheProfileLacksIsSaidNotPrinted) {
  // Options built from the built-in "simple" profile.
  const escpos::TDecoderOptions simple = escpos::DecoderOptionsFor(*escpos::FindProfile("simple"));
  // The store command is 3 + 2 + 5 = 10 bytes long. After the 2 bytes of "a\n" the print command
  // therefore starts at 12, which is the offset reported below.
  const std::string qr =
      kGs + "(k" + B({5, 0, 49, 80, 48}) + "ab" + kGs + "(k" + B({3, 0, 49, 81, 48});
  const std::string pdf417 =
      kGs + "(k" + B({5, 0, 48, 80, 48}) + "ab" + kGs + "(k" + B({3, 0, 48, 81, 48});
  // The first GS ( L takes 3 + 2 + 11 = 16 bytes, so the print command is at 2 + 16.
  const std::string graphics = kGs + "(L" + B({11, 0, 48, 112, 48, 1, 1, 49, 8, 0, 1, 0, 0xFF}) +
                               kGs + "(L" + B({2, 0, 48, 50});
  const struct {
    const char* name;
    std::string bytes;
    std::string event;  // what the printer says instead
  } cases[] = {
      {"QR code", qr, Unsupported("GS ( k", 2 + 10, "QR codes")},
      {"PDF417", pdf417, Unsupported("GS ( k", 2 + 10, "PDF417 codes")},
      {"barcode", kGs + "kA" + B({3}) + "123", Unsupported("GS k", 2, "barcodes")},
      {"barcode, function A", kGs + "k" + B({4}) + "AB" + B({0}),
       Unsupported("GS k", 2, "barcodes")},
      {"raster image", kGs + "v0" + B({0, 1, 0, 2, 0, 0xFF, 0xFF}),
       Unsupported("GS v 0", 2, "raster images")},
      {"column image", kEsc + "*" + B({0, 2, 0, 0xFF, 0xFF}),
       Unsupported("ESC *", 2, "column images")},
      {"graphics", graphics, Unsupported("GS ( L", 2 + 16, "graphics")},
      {"second colour", kEsc + "r1", Unsupported("ESC r", 2, "a second colour")},
      {"code page", kEsc + "t" + B({17}) + B({0x80}), Unsupported("ESC t", 2, "code page 17")},
  };
  for (const auto& c : cases) {
    // "a\n" before and "b\n" after show that the lacking command prints nothing and that its bytes
    // are fully skipped.
    const std::string bytes = "a\n" + c.bytes + "b\n";
    std::vector<std::string> want = {Line("a"), c.event, Line("b")};
    // The code page lacked prints from CP437.
    if (std::string(c.name) == "code page") want = {Line("a"), c.event, Line("Çb")};
    EXPECT_EQ(Decode(bytes, 0, simple), want) << c.name;
    // In any chunks, at the same offset.
    EXPECT_EQ(Decode(bytes, 1, simple), want) << c.name;
    // The default profile has it all.
    const auto all = Decode(bytes);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& e) { return e.find("unsupported") != e.npos; }),
              0)
        << c.name;
  }
  // Its cuts and drawer are there.
  EXPECT_EQ(
      Decode(kGs + "V" + B({1}) + kEsc + "p" + B({0, 60, 255}), 0, simple),
      (std::vector<std::string>{"{\"kind\":\"cut\",\"partial\":true}",
                                "{\"kind\":\"drawer\",\"pin\":2,\"on_ms\":120,\"off_ms\":510}"}));
}

// An image wider than the paper prints up to the paper's edge; the dots past it are gone.
TEST(EscposProfile, AnImageWiderThanThePaperIsCutAtItsEdge) {
  escpos::TDecoderOptions narrow;
  // 100 dots of paper, narrower than the 104-dot image fed below.
  narrow.paperDots = 100;
  TDecoder decoder(narrow);
  struct : escpos::TSink {
    // Keeps whole TEvent values, so the image's bits can be compared and not just its JSON.
    std::vector<TEvent> events;
    void OnEvent(const TEvent& e) override { events.push_back(e); }
  } sink;
  // 13 bytes (104 dots) by 2 rows, every dot black.
  decoder.Feed(kGs + "v0" + B({0, 13, 0, 2, 0}) + std::string(26, '\xff'), sink);
  // One unsupported event that tells of the cut, then the image itself.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].kind, escpos::TEventKind::Unsupported);
  EXPECT_EQ(sink.events[0].type, "GS v 0");
  const TEvent& image = sink.events[1];
  EXPECT_EQ(image.width, 100);
  EXPECT_EQ(image.height, 2);
  // Rows keep all 13 bytes. Only the last byte is masked, so each row is still packed at its
  // original byte width.
  std::vector<std::uint8_t> row(13, 0xFF);
  row[12] = 0xF0;  // dots 96..99 of the last byte, not 100..103
  std::vector<std::uint8_t> want = row;
  want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(image.bits, want);
}

// A profile from the open printer database: the fields used are read, "Unknown" and fields
// left out keep the default's values, names are matched to the tables here.
TEST(EscposProfile, ReadsTheDatabaseLayout) {
  // A single-profile document. Vendor and notes are unused fields, kept to show that they are
  // accepted.
  const std::string one = R"({
    "name": "Some 58", "vendor": "ignored", "notes": "",
    "media": {"dpi": 203, "width": {"mm": 58, "pixels": 384}},
    "fonts": {"0": {"name": "Font A", "columns": 32}, "1": {"name": "Font B", "columns": 42}},
    "codePages": {"0": "CP437", "1": "CP932", "15": "ISO_8859-7", "20": "Unknown"},
    "colors": {"0": "black", "1": "red"},
    "features": {"barcodeA": true, "barcodeB": false, "qrCode": false, "paperPartCut": false,
                 "bitImageRaster": true, "starCommands": false}
  })";
  escpos::TProfile p;
  std::string error;
  // An empty name picks the only profile, and error explains any failure.
  ASSERT_TRUE(escpos::ParseProfile(one, "", p, error)) << error;
  EXPECT_EQ(p.name, "Some 58");
  EXPECT_EQ(p.paperMm, 58);
  EXPECT_EQ(p.paperDots, 384);
  EXPECT_EQ(p.fontA.columns, 32);
  EXPECT_EQ(p.fontB.columns, 42);
  // Code page names are matched to the table here: CP932 becomes KATAKANA and ISO_8859-7 becomes
  // ISO-8859-7. "Unknown" is kept as it is.
  EXPECT_EQ(p.codePages, (std::map<int, std::string>{
                             {0, "CP437"}, {1, "KATAKANA"}, {15, "ISO-8859-7"}, {20, "Unknown"}}));
  // barcodeB is false, yet barcodes are on because barcodeA is true.
  EXPECT_TRUE(p.features.barcodes);  // function A is enough
  EXPECT_FALSE(p.features.qr);
  EXPECT_FALSE(p.features.partialCut);
  EXPECT_TRUE(p.features.fullCut);  // left out: the default's
  EXPECT_TRUE(p.features.pdf417);
  EXPECT_TRUE(p.features.twoColours);
  // Page 20 is listed with no table here: unknown as before, not unsupported; page 16 is not
  // listed at all.
  EXPECT_EQ(
      Decode(kEsc + "t" + B({20}) + kEsc + "t" + B({16}) + kEsc + "t" + B({15}) + B({0xE1}) + "\n",
             0, escpos::DecoderOptionsFor(p)),
      (std::vector<std::string>{Unknown("1B7414"), Unsupported("ESC t", 3, "code page 16"),
                                Line("α")}));

  // The database's file of many: the one named, or the only one.
  const std::string many = R"({"profiles": {"a": {"media": {"width": {"pixels": 512}}},
                                            "b": {"media": {"width": {"mm": 80}, "dpi": 180}}}})";
  // The profile takes its key as its name when it has no name field.
  ASSERT_TRUE(escpos::ParseProfile(many, "b", p, error)) << error;
  EXPECT_EQ(p.name, "b");
  EXPECT_EQ(p.paperDots, 512);  // nine tenths of 80 mm at 180 dpi
  // 512 dots at 12 per column gives 42 columns of font A, rounded down.
  EXPECT_EQ(p.fontA.columns, 42);
  // Two profiles and no name: it fails, and the error says so.
  EXPECT_FALSE(escpos::ParseProfile(many, "", p, error));
  EXPECT_NE(error.find("several"), std::string::npos) << error;
  // A name not among the profiles fails as well.
  EXPECT_FALSE(escpos::ParseProfile(many, "c", p, error));
  // Empty text, a JSON array, truncated JSON, and an object with no profile fields each fail with
  // a non-empty error.
  for (const char* bad : {"", "[1]", "{\"media\": ", "{\"x\": 1}"}) {
    EXPECT_FALSE(escpos::ParseProfile(bad, "", p, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// The built-in profiles: widths and columns as the paper has them.
TEST(EscposProfile, BuiltInsHaveTheirWidths) {
  const struct {
    const char* name;
    int dots, columnsA, columnsB;
  } want[] = {{"80mm-203dpi", 576, 48, 64},          {"80mm-180dpi", 512, 42, 56},
              {"58mm-203dpi", 384, 32, 42},          {"112mm-203dpi", 832, 69, 92},
              {"80mm-203dpi-japanese", 576, 48, 64}, {"simple", 576, 48, 64}};
  // The count is pinned, so adding a built-in profile means adding a row here.
  ASSERT_EQ(escpos::BuiltInProfiles().size(), std::size(want));
  for (const auto& w : want) {
    const escpos::TProfile* p = escpos::FindProfile(w.name);
    ASSERT_NE(p, nullptr) << w.name;
    EXPECT_EQ(p->paperDots, w.dots) << w.name;
    EXPECT_EQ(p->fontA.columns, w.columnsA) << w.name;
    EXPECT_EQ(p->fontB.columns, w.columnsB) << w.name;
    // Columns wrap where the paper ends.
    EXPECT_EQ(Decode(std::string(w.columnsA + 1, 'x') + "\n", 0, escpos::DecoderOptionsFor(*p)),
              (std::vector<std::string>{Line(std::string(w.columnsA, 'x')), Line("x")}))
        << w.name;
  }
  // The first built-in profile is the 80 mm 203 dpi one.
  EXPECT_EQ(escpos::BuiltInProfiles().front().name, "80mm-203dpi");
}

// The printer's own answers, in the order of the bytes: GS I with the profile's model, type and
// name, GS ( H's process ID sent back; a form not answered is unknown.
TEST(EscposDecoder, ThePrinterTellsWhatItIs) {
  // Decodes whole with the options of the named built-in profile.
  const auto decode = [](const char* profile, const std::string& bytes) {
    return Decode(bytes, 0, escpos::DecoderOptionsFor(*escpos::FindProfile(profile)));
  };
  const auto info = [](int n, const std::string& hex) {
    return "{\"kind\":\"status\",\"command\":\"GS I\",\"n\":" + std::to_string(n) +
           ",\"reply\":\"" + hex + "\"}";
  };
  // "_VP-simple\0", "_VANTREL\0", "_VP00000001\0"
  EXPECT_EQ(
      decode("simple", kGs + "I1" + kGs + "I" + B({2}) + kGs + "IC" + kGs + "IB" + kGs + "ID" +
                           kGs + "I" + B({99})),
      (std::vector<std::string>{info(49, "20"), info(2, "02"), info(67, "5F56502D73696D706C6500"),
                                info(66, "5F56414E5452454C00"),
                                info(68, "5F5650303030303030303100"), Unknown("1D4963")}));
  // Two-byte characters and a cutter; the two-byte font's language.
  EXPECT_EQ(
      decode("80mm-203dpi-japanese", kGs + "I2" + kGs + "IE"),
      (std::vector<std::string>{info(50, "03"), info(69, "5F4B414E4A49204A4150414E45534500")}));
  // GS ( H fn 48 m 48 "1234": 37 22 "1234" NUL, after the line before it.
  EXPECT_EQ(decode("80mm-203dpi", "a\n" + kGs + "(H" + B({6, 0, 48, 48}) + "1234" + kGs + "(H" +
                                      B({6, 0, 48, 48}) + "12x4"),
            (std::vector<std::string>{
                Line("a"),
                "{\"kind\":\"status\",\"command\":\"GS ( H\",\"n\":48,\"reply\":\"372231323334"
                "00\"}",
                Unknown("1D28480600303031327834")}));
}

// Page mode: a 200 x 100 area at (40, 10); a 16 x 8 block and a line, in each direction; the
// events give each item's box on paper from the area's corner, turned as the page is.
TEST(EscposDecoder, PageModePlacesItemsInEachDirection) {
  // GS v 0 with 2 bytes per row and 8 rows gives a 16 x 8 block of 16 data bytes.
  const std::string block = kGs + "v0" + B({0, 2, 0, 8, 0}) + std::string(16, '\xff');
  // Four little-endian pairs: x 40, y 10, width 200 and height 100.
  const std::string area = kEsc + "W" + B({40, 0, 10, 0, 200, 0, 100, 0});
  const struct {
    int direction;
    std::string blockBox, lineBox;  // x, y, width, height
  } cases[] = {
      {0, "\"x\":0,\"y\":0,\"width\":16,\"height\":8",
       "\"x\":0,\"y\":28,\"width\":24,\"height\":30"},
      {1, "\"x\":0,\"y\":84,\"width\":8,\"height\":16",
       "\"x\":28,\"y\":76,\"width\":30,\"height\":24"},
      {2, "\"x\":184,\"y\":92,\"width\":16,\"height\":8",
       "\"x\":176,\"y\":42,\"width\":24,\"height\":30"},
      {3, "\"x\":192,\"y\":0,\"width\":8,\"height\":16",
       "\"x\":142,\"y\":0,\"width\":30,\"height\":24"},
  };
  for (const auto& c : cases) {
    // ESC L enters page mode, ESC T sets the direction, and GS $ 28 puts the line at 28 dots down.
    // FF prints the page and leaves page mode, so "after" prints as a normal line.
    const std::string bytes = kEsc + "L" + area + kEsc + "T" + B({c.direction}) + block + kGs +
                              "$" + B({28, 0}) + "AB\n\x0c" + "after\n";
    const auto events = Decode(bytes);
    // Only the page and the "after" line: the block and "AB" appear only inside the page event.
    ASSERT_EQ(events.size(), 2u) << c.direction;
    const std::string& page = events[0];
    // Compares the page's fields before its items, so the item order does not matter here.
    EXPECT_EQ(page.substr(0, page.find(",\"items\"")),
              "{\"kind\":\"page\",\"width\":200,\"height\":100,\"left\":40,\"top\":10,"
              "\"direction\":" +
                  std::to_string(c.direction))
        << page;
    // The box is measured from the area's corner on paper. In direction 2, for example, the block
    // sits at 200 - 16 = 184 and 100 - 8 = 92.
    EXPECT_NE(page.find("{" + c.blockBox + ",\"item\":{\"kind\":\"image\""), std::string::npos)
        << c.direction << ": " << page;
    EXPECT_NE(page.find("{" + c.lineBox + ",\"item\":{\"kind\":\"line\",\"text\":\"AB\""),
              std::string::npos)
        << c.direction << ": " << page;
    EXPECT_EQ(events[1], Line("after"));  // FF went back to standard mode
  }
  // ESC FF prints and keeps the page; CAN empties it; ESC S drops it unprinted; a profile
  // without page mode says so and prints in standard mode.
  const std::string pageOf =
      "{\"kind\":\"page\",\"width\":576,\"height\":30,\"left\":0,\"top\":0,"
      "\"direction\":0,\"items\":[{\"x\":0,\"y\":0,\"width\":12,\"height\":"
      "30,\"item\":{\"kind\":\"line\",\"text\":\"";
  const std::string end = "\",\"left\":0,\"area_width\":576,\"spans\":[{\"text\":\"";
  // Completes the page JSON for a one-character line t.
  const auto one = [&](const std::string& t) { return pageOf + t + end + t + "\",\"x\":0}]}}]}"; };
  // ESC L "a" then ESC FF prints the page, and a second ESC FF prints it again. CAN empties it, so
  // FF prints only "b" and leaves page mode. ESC L "c" then ESC S drops "c" unprinted, and "d"
  // prints as a normal line.
  EXPECT_EQ(Decode(kEsc + "La\n" + kEsc + "\x0c" + kEsc + "\x0c\x18" + "b\n\x0c" + kEsc + "Lc\n" +
                   kEsc + "Sd\n"),
            (std::vector<std::string>{one("a"), one("a"), one("b"), Line("d")}));
  // Lines past the area's far edge are not kept: a page never printed stays bounded.
  {
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "line\n";
    TDecoder decoder;
    struct : escpos::TSink {
      std::vector<TEvent> pages;
      void OnEvent(const TEvent& e) override { pages.push_back(e); }
    } sink;
    // GS $ 0 moves back to the top, so the second 5000 lines are placed over the first ones.
    decoder.Feed(kEsc + "L" + lines + kGs + "$" + B({0, 0}) + lines + "\x0c", sink);
    ASSERT_EQ(sink.pages.size(), 1u);
    // At 30 dots a line, y runs 0, 30, ... 1650, which is 56 lines within 1662 dots. Each pass
    // keeps those 56, for 112 in all.
    EXPECT_EQ(sink.pages[0].placed.size(), 2u * 56);  // lines 0 to 1650 of 1662 dots, twice
    EXPECT_EQ(sink.pages[0].height, 1662);
  }
  // In the simple profile ESC L is reported once and "a" prints normally. FF, with no page to
  // print, becomes an unknown byte.
  EXPECT_EQ(
      Decode(kEsc + "La\n\x0c", 0, escpos::DecoderOptionsFor(*escpos::FindProfile("simple"))),
      (std::vector<std::string>{Unsupported("ESC L", 0, "page mode"), Line("a"), Unknown("0C")}));
}

// ESC R: the twelve positions of the international sets, in the text and the events; ESC @
// goes back to the model's own (USA, Japan for the Japanese model).
TEST(EscposDecoder, InternationalSetsReplaceTheirTwelvePositions) {
  // The twelve replaceable positions in order, then " ok" as a check that the rest of the line is
  // unchanged.
  const std::string all = "#$@[\\]^`{|}~ ok\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    // Cases that leave out the model default to International.
    escpos::TModel model = escpos::TModel::International;
  } cases[] = {
      {"Germany", kEsc + "R" + B({2}) + all, {Line("#$§ÄÖÜ^`äöüß ok")}},
      {"Sweden", kEsc + "R" + B({5}) + all, {Line("#¤ÉÄÖÅÜéäöåü ok")}},
      {"Slovenia/Croatia", kEsc + "R" + B({14}) + all, {Line("#$ŽŠĐĆČžšđćč ok")}},
      {"back to USA by ESC @",
       kEsc + "R" + B({2}) + kEsc + "@" + all,
       {Line("#$@[\\\\]^`{|}~ ok")}},
      // A Shift JIS receipt: 0x5C is the yen sign from the start; ESC R 0 makes it a backslash.
      {"Japan",
       "\x1c"
       "C1\\100 \x93\xfa\n" +
           kEsc + "R" + B({0}) + "\\\n",
       {Line("¥100 日"), Line("\\\\")},
       escpos::TModel::Japanese},
      {"no such set", kEsc + "R" + B({40}) + "@\n", {Unknown("1B5228"), Line("@")}},
  };
  for (const auto& c : cases) {
    escpos::TDecoderOptions options;
    options.model = c.model;
    // Japanese cases read through KATAKANA and all others through CP437, so the unchanged
    // positions come out the same in every case.
    options.codePage = c.model == escpos::TModel::Japanese ? "KATAKANA" : "CP437";
    EXPECT_EQ(Decode(c.bytes, 0, options), c.lines) << c.name;
    // A chunk size of 3 splits ESC R from its parameter, so the set must still apply to the bytes
    // after it.
    EXPECT_EQ(Decode(c.bytes, 3, options), c.lines) << c.name;
  }
}

}  // namespace
