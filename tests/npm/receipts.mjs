// One receipt per ESC/POS encoder from npm, and what the virtual printer must make of it.
// Every library prints the same things; where it pads or styles them its own way, the
// expectation says so.
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';
import ImageData from '@canvas/image-data';
import thermal from 'node-thermal-printer';
import { PNG } from 'pngjs';
import { EpsonPrinter } from '@react-thermal-printer/printer';
import receiptline from 'receiptline';

export const ACCENTED = 'Grüße aus Köln: 12,50 €';  // ü ß ö and the euro sign of CP858
export const GREEK = 'Καλημέρα';  // PC851, ESC t 11
export const VIETNAMESE = 'Cà phê đá';  // WPC1258, ESC t 52: letters without combining marks
export const CODE128 = 'VP-2024-0042';
export const QR = 'https://example.com/r/42?s=Vantrel';
export const IMAGE_WIDTH = 32, IMAGE_HEIGHT = 16;

// A 4-dot checkerboard, RGBA, opaque.
function checkerboard() {
  const px = new Uint8ClampedArray(IMAGE_WIDTH * IMAGE_HEIGHT * 4);
  for (let y = 0; y < IMAGE_HEIGHT; ++y) {
    for (let x = 0; x < IMAGE_WIDTH; ++x) {
      const v = ((x >> 2) + (y >> 2)) % 2 ? 0 : 255;
      px.set([v, v, v, 255], (y * IMAGE_WIDTH + x) * 4);
    }
  }
  return px;
}

// A receipt in receiptline's markdown: a bordered table, which it prints borders first and then
// goes back for the cells' text, a rule, and the binary barcodes at module width 2.
const RECEIPTLINE_DOC = `^^^VANTREL DEMO
{border:line; width:30,*}
|Coffee | 3,00|
|Käsekuchen | 3,90|
{border:space; width:auto}
---
{code:ABC1234567; option:code39,2,72,hri}
{code:1234567890; option:itf,2,72,hri}
{code:A12345B; option:nw7,2,72,hri}
{code:490123456789; option:ean,2,72,hri}
{code:03600029145; option:upc,2,72,hri}
=`;
const RECEIPTLINE_CODES = [
  ['code39', 'ABC1234567'], ['itf', '1234567890'], ['nw7', 'A12345B'], ['ean', '490123456789'],
  ['upc', '03600029145'],
];

// Font A's columns of each built-in profile, as --profiles lists them.
const PROFILE_COLUMNS = {
  '80mm-203dpi': 48, '80mm-180dpi': 42, '58mm-203dpi': 32, '112mm-203dpi': 69,
  '80mm-203dpi-japanese': 48, simple: 48,
};

// receiptline laid out for a profile's columns: a two-column table flush with the right edge and
// a rule, then a line one character wider than the paper after ESC @, which must wrap there.
function profileReceipt(profile, cpl) {
  // The simple profile lacks receiptline's rule page (ESC t 1): it says so, and the rule
  // prints from CP437.
  const rule = profile === 'simple' ? 'ò' : '─';
  return {
    name: `receiptline ${cpl} columns`,
    runs: [['--profile', profile]],
    build() {
      const doc = '{border:none; width:*,10}\n|Coffee | 3,00|\n|Cake | 3,90|\n---';
      const bytes = receiptline.transform(doc, { cpl, encoding: 'multilingual', command: 'escpos' });
      return Buffer.from(`${bytes}\x1b@${'W'.repeat(cpl)}Z\n`, 'binary');
    },
    lines: [
      { text: 'Coffee' + ' '.repeat(cpl - 10) + '3,00' },
      { text: 'Cake' + ' '.repeat(cpl - 8) + '3,90' },
      { text: rule.repeat(cpl) },
      { text: 'W'.repeat(cpl) },
      { text: 'Z' },
    ],
    barcodes: [],
    images: 0,
    drawer: null,
    cuts: [true],
    unsupported: profile === 'simple' ? ['ESC t'] : [],
  };
}

// A table whose cells start half a cell off the grid (the centred quantity), a right-aligned
// block and a centred cell: the printer's text must be receiptline's own text of it.
const MOVES_DOC = `{width:*,4,10}
|ITEM |QTY| PRICE|
|Coffee |2| 3,00|
|Cake |12| 3,90|
| Right block|
{width:12,*,12}
|left |center| right|`;

function movesReceipt(profile, cpl) {
  const text = receiptline.transform(MOVES_DOC, { cpl, encoding: 'multilingual', command: 'text' });
  return {
    name: `receiptline moves, ${cpl} columns`,
    runs: [['--profile', profile]],
    build() {
      return Buffer.from(receiptline.transform(MOVES_DOC, {
        cpl, encoding: 'multilingual', command: 'escpos',
      }), 'binary');
    },
    lines: text.split('\n').filter((l) => l.trim() !== '').map((l) => ({ text: l })),
    barcodes: [],
    images: 0,
    drawer: null,
    cuts: [true],
  };
}

export const libraries = [
  {
    name: '@point-of-sale/receipt-printer-encoder',
    // It sends FS . itself, so the Chinese model's default reads its text right too.
    runs: [[], ['--chinese', 'off'], ['--codepage', 'CP858']],
    build() {
      const e = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48 });
      return e.initialize().codepage('cp858')
        .align('center').size(2, 2).line('VANTREL DEMO').size(1, 1).align('left')
        .size(2, 2).line('Double').size(1, 1)
        .bold(true).line('Bold line').bold(false)
        .underline(true).line('Underlined line').underline(false)
        .align('right').line('Right aligned').align('left')
        .font('B').line('Font B').font('A')
        .invert(true).line('Inverted').invert(false)
        .line(ACCENTED)
        .codepage('cp851').line(GREEK).codepage('cp858')
        .table([{ width: 30 }, { width: 18, align: 'right' }],
               [['Käsekuchen', '3,90 €'], ['Crème brûlée', '4,20 €']])
        .barcode(CODE128, 'code128', { height: 60, text: 'below' })
        .barcode('3130630574613', 'ean13', 50)
        .qrcode(QR, { size: 6, errorlevel: 'm' })
        .image(new ImageData(checkerboard(), IMAGE_WIDTH, IMAGE_HEIGHT), IMAGE_WIDTH,
               IMAGE_HEIGHT, 'threshold')
        .pulse(0, 100, 500)
        .cut()
        .encode();
    },
    // It centres and right-aligns with spaces; the event's style is that of the line's first
    // run of more than spaces (the centred title is double size, its spaces are not).
    lines: [
      { text: '            VANTREL DEMO', width: 2, height: 2 },
      { text: 'Double', width: 2, height: 2 },
      { text: 'Bold line', bold: true },
      { text: 'Underlined line', underline: 1 },
      { text: ' '.repeat(35) + 'Right aligned' },
      { text: 'Font B', font: 'B' },
      { text: 'Inverted', reverse: true },
      { text: ACCENTED },
      { text: GREEK },
      { text: 'Käsekuchen' + ' '.repeat(32) + '3,90 €' },
      { text: 'Crème brûlée' + ' '.repeat(30) + '4,20 €' },
    ],
    barcodes: [
      { type: 'CODE128', text: CODE128, hri: 'below', height: 60 },
      { type: 'EAN13', data: '3130630574613', height: 50 },
      { type: 'QR', data: QR, module: 6, level: 'M' },
    ],
    drawer: { pin: 2, on_ms: 100, off_ms: 500 },
    cuts: [false],
  },
  {
    name: 'node-thermal-printer',
    runs: [['--chinese', 'off'], ['--codepage', 'CP858']],
    async build() {
      const { ThermalPrinter, PrinterTypes, CharacterSet } = thermal;
      const p = new ThermalPrinter({
        type: PrinterTypes.EPSON, width: 48, characterSet: CharacterSet.PC858_EURO,
      });
      p.alignCenter(); p.setTextQuadArea(); p.println('VANTREL DEMO'); p.setTextNormal();
      p.alignLeft();
      p.setTextSize(3, 3); p.println('Size 4'); p.setTextNormal();
      p.bold(true); p.println('Bold line'); p.bold(false);
      p.underline(true); p.println('Underlined line'); p.underline(false);
      p.alignRight(); p.println('Right aligned'); p.alignLeft();
      p.setTypeFontB(); p.println('Font B'); p.setTypeFontA();
      p.invert(true); p.println('Inverted'); p.invert(false);
      p.println(ACCENTED);
      p.leftRight('Käsekuchen', '3,90 €');
      p.drawLine();
      p.code128(CODE128, { height: 60 });
      p.printQR(QR, { cellSize: 6, correction: 'M', model: 2 });
      p.pdf417('PDF-417 data');
      const png = new PNG({ width: IMAGE_WIDTH, height: IMAGE_HEIGHT });
      png.data.set(checkerboard());
      await p.printImageBuffer(PNG.sync.write(png));
      p.newLine();
      p.openCashDrawer();
      p.cut();
      return p.getBuffer();
    },
    lines: [
      { text: 'VANTREL DEMO', align: 'center', width: 2, height: 2 },
      { text: 'Size 4', width: 4, height: 4 },
      { text: 'Bold line', bold: true },
      { text: 'Underlined line', underline: 1 },
      { text: 'Right aligned', align: 'right' },
      { text: 'Font B', font: 'B' },
      { text: 'Inverted', reverse: true },
      { text: ACCENTED },
      { text: 'Käsekuchen' + ' '.repeat(32) + '3,90 €' },
      { text: '-'.repeat(48) },
    ],
    barcodes: [
      { type: 'CODE128', text: CODE128, height: 60 },
      { type: 'QR', data: QR, module: 6, level: 'M' },
      { type: 'PDF417', data: 'PDF-417 data' },
    ],
    // openCashDrawer sends ESC p 0 and ESC p 1 without their two timing bytes (a fault of the
    // library, 4.6.1): the first takes the second's "ESC p" as its times, as a printer would,
    // and the second's pin byte is left over.
    drawer: { pin: 2, on_ms: 0x1b * 2, off_ms: 0x70 * 2 },
    unknowns: ['01'],
    cuts: [false],
  },
  {
    name: '@react-thermal-printer/printer',
    runs: [['--chinese', 'off'], ['--codepage', 'CP858']],
    build() {
      const px = checkerboard();
      return new EpsonPrinter()
        .initialize().setCharacterSet('pc858_euro')
        .setAlign('center').setTextSize(2, 2).text('VANTREL DEMO').newLine().setTextNormal()
        .setAlign('left')
        .setTextSize(8, 3).text('W8').newLine().setTextNormal()
        .setTextBold(true).text('Bold line').newLine().setTextBold(false)
        .setTextUnderline('2dot-thick').text('Underlined line').newLine()
        .setTextUnderline('none')
        .setAlign('right').text('Right aligned').newLine().setAlign('left')
        .setTextFont('B').text('Font B').newLine().setTextFont('A')
        .invert(true).text('Inverted').newLine().invert(false)
        .text(ACCENTED).newLine()
        .setCharacterSet('wpc1258_vietnamese').text(VIETNAMESE).newLine()
        .setCharacterSet('pc858_euro')
        .barcode(CODE128, 'CODE128', { hriPosition: 'bottom', width: 2, height: 60 })
        .qrcode(QR, { cellSize: 6, correction: 'M' })
        .image({ data: new Uint8Array(px.buffer), width: IMAGE_WIDTH, height: IMAGE_HEIGHT })
        .newLine()
        .cashdraw('5pin')
        .cut(true)
        .getData();
    },
    lines: [
      { text: 'VANTREL DEMO', align: 'center', width: 2, height: 2 },
      { text: 'W8', width: 8, height: 3 },
      { text: 'Bold line', bold: true },
      { text: 'Underlined line', underline: 2 },
      { text: 'Right aligned', align: 'right' },
      { text: 'Font B', font: 'B' },
      { text: 'Inverted', reverse: true },
      { text: ACCENTED },
      { text: VIETNAMESE },
    ],
    // Its Code 128 data names no code set ("{B"), which the printer lets pass as it is.
    barcodes: [
      { type: 'CODE128', data: CODE128, text: CODE128, hri: 'below', height: 60, module: 2 },
      { type: 'QR', data: QR, module: 6, level: 'M' },
    ],
    drawer: { pin: 5, on_ms: 50, off_ms: 240 },
    cuts: [true],
  },
  {
    name: 'receiptline',
    // It sends FS . and ESC t 1 before its rules, so every model prints them from Katakana.
    runs: [[], ['--chinese', 'off'], ['--model', 'japanese']],
    build() {
      return Buffer.from(receiptline.transform(RECEIPTLINE_DOC, {
        cpl: 48, encoding: 'multilingual', command: 'escpos',
      }), 'binary');
    },
    lines: [
      { text: '            VANTREL DEMO', width: 2, height: 2 },
      { text: '╭' + '─'.repeat(30) + '┬' + '─'.repeat(15) + '╮' },
      { text: '│Coffee' + ' '.repeat(24) + '│' + ' '.repeat(11) + '3,00│' },
      { text: '│Käsekuchen' + ' '.repeat(20) + '│' + ' '.repeat(11) + '3,90│' },
      { text: '╰' + '─'.repeat(30) + '┴' + '─'.repeat(15) + '╯' },
      { text: '─'.repeat(48) },
    ],
    // The text under the bars as a printer prints it: Code 39's asterisks, EAN's and UPC's
    // check digits.
    barcodes: [
      { type: 'CODE39', text: '*ABC1234567*', module: 2, height: 72, hri: 'below' },
      { type: 'ITF', text: '1234567890', module: 2 },
      { type: 'CODABAR', text: 'A12345B', module: 2 },
      { type: 'EAN13', text: '4901234567894', module: 2 },
      { type: 'UPC-A', text: '036000291452', module: 2 },
    ],
    images: 0,
    drawer: null,
    cuts: [true, true],
    // Our picture of it: the codes a reader finds in it, and each symbol's width in dots as the
    // library lays it out in its own picture of the receipt (bars only, no quiet zone).
    picture: {
      codes: ['CODE-39:ABC1234567', 'I2/5:1234567890', 'Codabar:A12345B', 'EAN-13:4901234567894',
              'EAN-13:0036000291452'],
      widths: RECEIPTLINE_CODES.map(([type, data]) =>
        receiptline.barcode.generate({ data, type, width: 2, height: 72, quietZone: false })
          .length),
    },
  },
  {
    // The same library for a Japanese printer: Shift JIS after FS C 1, FS ( A for the font.
    name: 'receiptline shiftjis',
    runs: [['--model', 'japanese']],
    build() {
      return Buffer.from(receiptline.transform('^^領収書\n|コーヒー | 300|\n|ｹｰｷ | 450|\n---', {
        cpl: 48, encoding: 'shiftjis', command: 'escpos',
      }), 'binary');
    },
    lines: [
      { text: ' '.repeat(21) + '領収書', height: 2 },
      { text: 'コーヒー' + ' '.repeat(37) + '300' },
      { text: 'ｹｰｷ' + ' '.repeat(42) + '450' },
      { text: '─'.repeat(48) },
    ],
    barcodes: [],
    images: 0,
    drawer: null,
    cuts: [true],
  },
  ...Object.entries(PROFILE_COLUMNS).map(([profile, cpl]) => profileReceipt(profile, cpl)),
  movesReceipt('80mm-203dpi', 48),
  movesReceipt('80mm-180dpi', 42),
];
