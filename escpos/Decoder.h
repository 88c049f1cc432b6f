#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CodePages.h"
#include "Events.h"

namespace escpos {

// The states a status request reports, as the operator set them.
struct TPrinterState {
  bool offline = false;
  bool paperOut = false;
  bool coverOpen = false;
  bool paperNearEnd = false;
  bool drawerOpen = false;

  // Paper out, cover open and off line stop printing.
  bool Stopped() const { return offline || paperOut || coverOpen; }
  bool operator==(const TPrinterState&) const = default;
};

// The reply to DLE EOT n (n = 1..4) for the given state; empty for other n.
std::string StatusReply(int n, const TPrinterState& state);
// The reply to GS r n (n = 1, 49: paper sensors; 2, 50: drawer; 4, 52: ink, never low);
// empty for other n.
std::string TransmitStatusReply(int n, const TPrinterState& state);
// The reply to GS I n for a printer with these options; empty for an n not answered.
std::string InfoReply(int n, const struct TDecoderOptions& options);
// The four bytes of automatic status back (GS a).
std::string AutomaticStatus(const TPrinterState& state);
// Whether going from `before` to `after` changes a status that the GS a mask enables.
bool AutomaticStatusChanged(int mask, const TPrinterState& before, const TPrinterState& after);

class TSink {
 public:
  virtual ~TSink() = default;
  // Called for every event as soon as it is decoded. The event is reused afterwards.
  virtual void OnEvent(const TEvent& event) = 0;
  // Read when a status request arrives, after every event before it was handled.
  virtual TPrinterState State() { return {}; }
};

// The printer models, by the characters of two bytes they print.
enum class TModel : std::uint8_t {
  International,       // single-byte code pages only; FS commands print nothing
  SimplifiedChinese,   // GB18030 from 0x81 up, on after ESC @, FS & / FS . turn it on and off
  Japanese,            // FS C: JIS (Kanji mode with FS &) or Shift JIS (always); Katakana page
  Korean,              // KS C 5601 (EUC-KR) from 0xA1 up, on after ESC @, FS & / FS .
  TraditionalChinese,  // Big5 from 0x81 up, on after ESC @, FS & / FS .
};
// "international", "simplified-chinese", "japanese", "korean", "traditional-chinese".
const char* ModelName(TModel model);
// False for a name that is none of those.
bool ParseModel(std::string_view name, TModel& model);

// What a printer can do beyond text; a command for something it lacks is reported, not printed.
struct TFeatures {
  bool fullCut = true, partialCut = true;
  bool drawer = true;
  bool rasterImages = true;  // GS v 0
  bool columnImages = true;  // ESC *
  bool graphics = true;      // GS ( L, GS 8 L
  bool barcodes = true;      // GS k
  bool qr = true, pdf417 = true;
  bool twoColours = true;  // ESC r
  bool pageMode = true;
};

struct TDecoderOptions {
  int paperDots = 576;             // 80 mm: 576, 58 mm: 384
  std::string codePage = "CP437";  // the single-byte page after ESC @
  TModel model = TModel::SimplifiedChinese;
  TFeatures features;
  std::string modelName = "80mm-203dpi";  // GS I 67, after "VP-"
  // The pages ESC t selects (n -> name); empty: every page there is a table for. A page not
  // listed is one the printer lacks.
  std::map<int, std::string> codePages;
};

// A streaming ESC/POS decoder: Feed takes the bytes in any chunks and reports the same events
// as for the whole stream at once. No input makes it throw, loop or grow without bound.
class TDecoder {
 public:
  explicit TDecoder(TDecoderOptions options = {});
  ~TDecoder();
  TDecoder(const TDecoder&) = delete;
  TDecoder& operator=(const TDecoder&) = delete;

  void Feed(std::string_view bytes, TSink& sink);
  // The end of a job (a connection closed, a writer gone): a command cut short is reported as
  // unknown and dropped, so it cannot swallow the next job; text without its LF is printed.
  void EndJob(TSink& sink);
  // Printer reset and an empty buffer, as at power-on.
  void Reset();

  const TDecoderOptions& Options() const { return options_; }
  // GS a n: the statuses sent back by themselves when they change; 0 for none.
  int AutomaticStatusMask() const { return asbMask_; }
  void SetAutomaticStatusMask(int mask) { asbMask_ = mask; }
  // Whether a DLE fed now would start a command, not be read as a parameter or data.
  bool AtCommandStart() const { return mode_ == TMode::Text || mode_ == TMode::MultiByte; }
  int ColumnsFontA() const { return options_.paperDots / 12; }

 private:
  enum class TMode : std::uint8_t { Text, Command, Payload, NulTerminated, MultiByte };
  enum class TPayload : std::uint8_t {
    Skip,
    RasterImage,
    BitImage,
    BarcodeData,
    Code2D,    // GS ( k: QR Code and PDF417
    Graphics,  // GS ( L and GS 8 L
    Response,  // GS ( H: a process ID to send back
    Ignore,    // understood, nothing to show
  };

  TDecoderOptions options_;
  TMode mode_ = TMode::Text;
  int asbMask_ = 0;

  // Print mode.
  TStyle style_;
  int lineSpacing_ = 30;
  bool kanji_ = true;                     // FS & on, FS . off
  bool shiftJis_ = false;                 // the Japanese model's code system (FS C)
  bool asciiKanji_ = false;               // JIS Kanji mode: bytes 0x21-0x7E come in pairs
  const TCodeTable* table_ = nullptr;     // the page, with the international set in it
  const TCodeTable* codePage_ = nullptr;  // the page ESC t chose
  int intl_ = 0;                          // ESC R
  TCodeTable intlTable_;
  // Bytes the ASCII fast path copies as they are: 0x20-0x7E but what ESC R replaced.
  std::array<bool, 256> plain_{};
  void SetTable(const TCodeTable* codePage);
  TCodePages pages_;
  std::bitset<256> unknownPages_;           // ESC t pages without a table already reported this job
  std::array<std::string, 256> pageNames_;  // ESC t n's table; empty: none here
  std::bitset<256> pageLacked_;             // pages the profile does not list

  // Bytes of the job before the current Feed, the offset of the byte being read, and that of
  // the command being collected.
  std::uint64_t jobBytes_ = 0, at_ = 0, cmdAt_ = 0;

  // The print area that GS L and GS W set, and the one of the line being built, in dots.
  int marginLeft_ = 0, areaWidth_ = 0;
  int lineLeft_ = 0, lineWidth_ = 0;

  // The line being built.
  TEvent ev_;                 // reused for every event
  TEvent note_;               // unsupported commands, beside the event they are about
  std::string line_;          // UTF-8
  std::vector<TSpan> spans_;  // x from the print area's left edge until the line is printed
  int lineDots_ = 0;          // the print position from the print area's left edge
  int lineEnd_ = 0;           // the right edge of what a move to the left went back over
  bool newSpan_ = false;      // the next character starts a span at lineDots_
  bool placed_ = false;       // a span was placed by a move: Layout sorts the line out
  bool overlap_ = false;      // a move went left: later characters may print over earlier ones
  struct TPiece {
    int x, width;
    std::uint32_t at, size;  // bytes of line_
    std::uint32_t span;
  };
  std::vector<TPiece> pieces_;
  std::string laidOut_;
  std::vector<TSpan> laidSpans_;
  // Height of an ESC * strip just printed: the line it sits on ends lineSpacing_ below its top.
  int stripDots_ = 0;

  // A command being collected.
  std::array<std::uint8_t, 16> cmd_{};
  std::size_t cmdSize_ = 0;

  // A payload being consumed.
  TPayload payload_ = TPayload::Skip;
  std::uint64_t remaining_ = 0;
  std::string unknown_;  // the raw bytes reported for a skipped command
  std::vector<std::uint8_t> data_;
  bool dataTooLarge_ = false;
  int imgWidthBytes_ = 0, imgHeight_ = 0, imgMode_ = 0;

  // GB18030 bytes of one character.
  std::array<std::uint8_t, 4> mb_{};
  std::size_t mbSize_ = 0;
  struct TIconv;
  std::unique_ptr<TIconv> iconv_;  // the model's two-byte set
  std::unique_ptr<TIconv> jis_;    // JIS X 0208 (Japanese model), as EUC-JP
  bool Lead(std::uint8_t c) const;

  // Barcode and 2-D code settings.
  int barcodeHeight_ = 162, barcodeModule_ = 3;
  std::uint8_t hri_ = 0;
  int qrModule_ = 3;
  char qrLevel_ = 'L';
  std::string qrData_;
  int pdfColumns_ = 0, pdfRows_ = 0, pdfModule_ = 3, pdfRowHeight_ = 3, pdfLevel_ = -1;
  std::string pdfData_;

  // Graphics stored by GS ( L / GS 8 L until printed.
  std::vector<std::uint8_t> graphics_;
  int graphicsWidth_ = 0, graphicsHeight_ = 0;

  void ResetMode();
  void Emit(TSink& sink) {
    stripDots_ = 0;
    if (pageMode_) return Place(sink);
    sink.OnEvent(ev_);
  }

  // Page mode (ESC L): what prints is placed on a page, printed by FF or ESC FF.
  bool pageMode_ = false;
  int pageX_ = 0, pageY_ = 0, pageWidth_ = 0, pageHeight_ = 0;  // ESC W, in dots
  bool pageAreaSet_ = false;  // without ESC W the page is as long as what is on it
  int direction_ = 0;         // ESC T
  int pageLine_ = 0;          // where the next item's top goes, across the print direction
  int lineRight_ = 0;         // the right edge of the line just printed, in dots
  // The page's items; the elements past pageCount_ are kept for their buffers.
  std::vector<TPlaced> pageItems_;
  std::size_t pageCount_ = 0;
  std::size_t pageBits_ = 0;  // image bytes on the page, bounded as one image's are
  TEvent page_;
  // The page's extent along the print direction: the width of lines on it.
  int PageLineWidth() const { return direction_ % 2 == 0 ? pageWidth_ : pageHeight_; }
  void Place(TSink& sink);
  void PrintPage(TSink& sink, bool keep);
  void PageCommand(TSink& sink);
  void Text(std::uint8_t c, TSink& sink);
  void AppendChar(std::string_view utf8, int columns, TSink& sink);
  void PrintLine(TSink& sink);
  void FlushLine(TSink& sink);  // prints only when something is pending
  void Tab(TSink& sink);
  void StartMultiByte(std::uint8_t c);
  void MultiByte(std::uint8_t c, TSink& sink);
  void EndMultiByte(TSink& sink);
  void CommandByte(std::uint8_t c, TSink& sink);
  // Bytes the command in cmd_ needs in all, as far as the bytes so far tell; 0 once complete
  // length cannot grow past what is there.
  std::size_t CommandLength() const;
  void Execute(TSink& sink);
  // Reports the status answer in ev_.reply.
  void Answer(TStatusCommand command, int n, TSink& sink);
  void StartPayload(TPayload kind, std::uint64_t length, TSink& sink);
  std::size_t PayloadBytes(const std::uint8_t* p, std::size_t n, TSink& sink);
  void EndPayload(TSink& sink);
  void NulByte(std::uint8_t c, TSink& sink);
  void Unknown(std::string_view bytes, TSink& sink);
  // Reports a command the profile lacks; `command` names it ("GS ( k").
  void Unsupported(const char* command, std::string_view lacks, TSink& sink);
  // Cuts ev_'s image at the paper's edge, said as unsupported.
  void ClipImage(const char* command, TSink& sink);
  void FeedBytes(std::string_view bytes, TSink& sink, bool track);
  void Barcode(int m, std::string_view data, TSink& sink);
  void Code2D(TSink& sink);
  void Graphics(TSink& sink);
  void MoveTo(int dots);
  void ApplyArea();
  void Layout();
  void SetArea();  // the print area into ev_
};

}  // namespace escpos
