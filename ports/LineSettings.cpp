/*
 * Converts between the operator's serial line choice and its text forms: a three-character frame
 * such as "7E2", a flow-control name and the suffix of the status line, and ApplyLine copies the
 * choice into a TComm. Parity letters and parity values are paired by index in two parallel
 * arrays. Each flow value's option name and status word share one table, so parsing and printing
 * read the same data.
 */
#include "LineSettings.h"

#include <cctype>

namespace {

// Must stay in the same order as kParities: a letter and its parity share an index.
constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
constexpr TParity kParities[] = {TParity::None, TParity::Odd, TParity::Even, TParity::Mark,
                                 TParity::Space};

struct TFlowName {
  TFlow flow;
  const char* name;
  const char* status;
};
constexpr TFlowName kFlows[] = {
    {TFlow::None, "none", ""},
    {TFlow::RtsCts, "rtscts", "rts/cts"},
    {TFlow::DtrDsr, "dtrdsr", "dtr/dsr"},
    {TFlow::XonXoff, "xonxoff", "xon/xoff"},
};

// Falls back to 'N' for a parity that is not in the table.
char ParityLetter(TParity parity) {
  for (std::size_t i = 0; i < std::size(kParities); ++i) {
    if (kParities[i] == parity) return kParityLetters[i];
  }
  return 'N';
}

// ParseFrame stores '8' as the value 3 (text[0] - '5'), and this adds the 5 back to give 8 data
// bits.
int DataBits(TByteSize size) { return 5 + static_cast<int>(size); }

}  // namespace

std::optional<TLineSettings> ParseFrame(std::string_view text) {
  // Anything but exactly three characters is refused, so "8N1 " or "10N1" both fail.
  if (text.size() != 3) return std::nullopt;
  TLineSettings line;
  if (text[0] < '5' || text[0] > '8') return std::nullopt;
  line.ByteSize = static_cast<TByteSize>(text[0] - '5');
  // The letter is upper-cased first, so "8e1" parses the same as "8E1".
  const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
  bool known = false;
  for (std::size_t i = 0; i < std::size(kParities); ++i) {
    if (kParityLetters[i] == parity) {
      line.Parity = kParities[i];
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // Any third character other than '1' or '2' refuses the whole frame.
  if (text[2] == '1') {
    line.StopBits = TStopBits::_1;
  } else if (text[2] == '2') {
    line.StopBits = TStopBits::_2;
  } else {
    return std::nullopt;
  }
  return line;
}

std::optional<TFlow> ParseFlow(std::string_view text) {
  for (const TFlowName& f : kFlows) {
    if (text == f.name) return f.flow;
  }
  return std::nullopt;
}

std::string FrameText(const TLineSettings& line) {
  // '0' plus the data bits gives the digit: 7 data bits, even parity and 2 stop bits give "7E2".
  return std::string{static_cast<char>('0' + DataBits(line.ByteSize)), ParityLetter(line.Parity),
                     line.StopBits == TStopBits::_1 ? '1' : '2'};
}

const char* FlowName(TFlow flow) {
  for (const TFlowName& f : kFlows) {
    if (f.flow == flow) return f.name;
  }
  return "none";
}

std::string LineStatusText(const std::optional<TLineSettings>& line) {
  // The line opened without a choice has space parity, but the status has always said "n".
  if (!line) return ",n,8,1";
  std::string text = ",";
  // Parity comes first here, lower case, then data bits, unlike FrameText: 8O1 with XON/XOFF gives
  // ",o,8,1,xon/xoff".
  text += static_cast<char>(std::tolower(static_cast<unsigned char>(ParityLetter(line->Parity))));
  text += ',' + std::to_string(DataBits(line->ByteSize)) + ',' +
          (line->StopBits == TStopBits::_1 ? "1" : "2");
  for (const TFlowName& f : kFlows) {
    // TFlow::None is skipped, so its empty status word never adds a trailing comma.
    if (f.flow == line->Flow && line->Flow != TFlow::None) text += std::string(",") + f.status;
  }
  return text;
}

void ApplyLine(TComm& comm, const TLineSettings& line) {
  comm.ByteSize = line.ByteSize;
  comm.Parity = line.Parity;
  // Checking is on for every parity that has a bit, mark and space included.
  comm.ParityCheck = line.Parity != TParity::None;
  comm.StopBits = line.StopBits;
  comm.Outx_XonXoffFlow = line.Flow == TFlow::XonXoff;
  comm.Inx_XonXoffFlow = line.Flow == TFlow::XonXoff;
  comm.Outx_CtsFlow = line.Flow == TFlow::RtsCts;
  // Without the matching handshake, RTS and DTR are set to their Enable state; each flow choice
  // changes only its own line.
  comm.RtsControl = line.Flow == TFlow::RtsCts ? TRtsControl::RtsHandshake : TRtsControl::RtsEnable;
  comm.Outx_DsrFlow = line.Flow == TFlow::DtrDsr;
  comm.DtrControl = line.Flow == TFlow::DtrDsr ? TDtrControl::DtrHandshake : TDtrControl::DtrEnable;
}
