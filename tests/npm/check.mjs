// Each library's receipt through `vantrel-virtual-printer --decode`, its events checked.
//   node check.mjs PRINTER OUTDIR    (OUTDIR keeps each receipt's bytes and events)
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { libraries, IMAGE_WIDTH, IMAGE_HEIGHT } from './receipts.mjs';

const [printer, outDir] = process.argv.slice(2);
if (!printer || !outDir) {
  console.error('usage: node check.mjs PRINTER OUTDIR');
  process.exit(2);
}

mkdirSync(outDir, { recursive: true });

const STYLE = ['bold', 'underline', 'reverse', 'font', 'align', 'width', 'height'];

function eventsOf(file, args, problems) {
  const run = spawnSync(printer, ['--decode', file, '--events', '-', ...args], {
    encoding: 'utf8', timeout: 120000, maxBuffer: 64 << 20,
  });
  if (run.error) problems.push(`could not run the printer: ${run.error.message}`);
  if (run.status !== 0) problems.push(`printer exit status ${run.status} ${run.signal ?? ''}`);
  if (run.stderr) problems.push(`printer stderr: ${run.stderr.trim()}`);
  const events = [];
  for (const line of (run.stdout ?? '').split('\n')) {
    if (line === '') continue;
    try {
      events.push(JSON.parse(line));
    } catch {
      problems.push(`not JSON: ${line}`);
    }
  }
  return { events, raw: run.stdout ?? '' };
}

// The fields that `want` names must be those of `got`.
function differs(got, want) {
  return Object.entries(want).filter(([k, v]) => got[k] !== v)
    .map(([k, v]) => `${k} ${JSON.stringify(got[k])} (want ${JSON.stringify(v)})`);
}

function check(lib, events, problems) {
  const of = (kind) => events.filter((e) => e.kind === kind);
  if (events[0]?.kind !== 'job-start' || events.at(-1)?.kind !== 'job-end') {
    problems.push('no job-start first and job-end last');
  }

  // Every printed line, in order, exactly; blank lines (the libraries' feeds) aside.
  const lines = of('line').filter((e) => e.text.trim() !== '');
  for (let i = 0; i < Math.max(lines.length, lib.lines.length); ++i) {
    const got = lines[i], want = lib.lines[i];
    if (!want) { problems.push(`extra line ${JSON.stringify(got.text)}`); continue; }
    if (!got) { problems.push(`missing line ${JSON.stringify(want.text)}`); continue; }
    // A style the expectation leaves out must be the default, which the event leaves out.
    const full = Object.fromEntries(STYLE.map((k) => [k, undefined]));
    const bad = differs(got, { ...full, ...want });
    if (bad.length) problems.push(`line ${JSON.stringify(want.text)}: ${bad.join(', ')}`);
  }

  const unknowns = of('unknown').map((e) => e.bytes);
  if (JSON.stringify(unknowns) !== JSON.stringify(lib.unknowns ?? [])) {
    problems.push(`unknown commands ${JSON.stringify(unknowns)} ` +
                  `(want ${JSON.stringify(lib.unknowns ?? [])})`);
  }

  // What the profile lacks, by command: nothing unless the expectation names it.
  const unsupported = of('unsupported').map((e) => e.command);
  if (JSON.stringify(unsupported) !== JSON.stringify(lib.unsupported ?? [])) {
    problems.push(`unsupported ${JSON.stringify(of('unsupported'))} ` +
                  `(want ${JSON.stringify(lib.unsupported ?? [])})`);
  }

  const codes = of('barcode');
  if (codes.length !== lib.barcodes.length) {
    problems.push(`${codes.length} barcodes (want ${lib.barcodes.length})`);
  }
  lib.barcodes.forEach((want, i) => {
    const bad = codes[i] ? differs(codes[i], want) : ['missing'];
    if (bad.length) problems.push(`barcode ${i + 1} ${want.type}: ${bad.join(', ')}`);
  });

  // Strips of ESC * are 24 dots high: the libraries pad the image to a whole strip.
  const images = of('image');
  if (lib.images === 0) {
    if (images.length) problems.push(`images ${JSON.stringify(images)} (want none)`);
  } else if (images.length !== 1 || images[0].width !== IMAGE_WIDTH ||
             images[0].height < IMAGE_HEIGHT || images[0].height > 24) {
    problems.push(`images ${JSON.stringify(images)} (want one of ${IMAGE_WIDTH}x${IMAGE_HEIGHT})`);
  }

  const drawers = of('drawer');
  if (lib.drawer === null ? drawers.length !== 0
                          : drawers.length !== 1 || differs(drawers[0], lib.drawer).length) {
    problems.push(`drawer pulses ${JSON.stringify(drawers)} (want ${JSON.stringify(lib.drawer)})`);
  }

  const cuts = of('cut').map((e) => e.partial);
  if (JSON.stringify(cuts) !== JSON.stringify(lib.cuts)) {
    problems.push(`cuts, partial: ${JSON.stringify(cuts)} (want ${JSON.stringify(lib.cuts)})`);
  }
  if (of('cut').length && events.findLastIndex((e) => e.kind === 'cut') <
                          events.findLastIndex((e) => e.kind === 'drawer')) {
    problems.push('the cut is not after the drawer pulse');
  }
}

// The widths of the symbols in a drawn receipt, top to bottom: runs of at least 60 rows of bars
// (ink that starts at least 20 times) whose ink spans the same columns.
function symbolWidths(png) {
  const extents = [];
  for (let y = 0; y < png.height; ++y) {
    let left = -1, right = -1, starts = 0, before = false;
    for (let x = 0; x < png.width; ++x) {
      const i = (y * png.width + x) * 4;
      const ink = png.data[i] < 128 && png.data[i + 1] < 128 && png.data[i + 2] < 128;
      if (ink) {
        if (left < 0) left = x;
        right = x;
        starts += !before;
      }
      before = ink;
    }
    extents.push(starts < 20 ? '' : `${left}:${right}`);
  }
  const widths = [];
  for (let y = 0; y < extents.length;) {
    let end = y;
    while (end < extents.length && extents[end] === extents[y]) ++end;
    if (extents[y] && end - y >= 60) {
      const [left, right] = extents[y].split(':').map(Number);
      widths.push(right - left + 1);
    }
    y = end;
  }
  return widths;
}

// The receipt as we draw it: the codes zbar reads from it, and the symbols' widths against the
// library's own layout (within 2 %).
function checkPicture(lib, bin, args, slug, problems) {
  const dir = join(outDir, `${slug}${args.join('')}.png.d`);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const run = spawnSync(printer, ['--decode', bin, '--png', dir, ...args], { encoding: 'utf8' });
  if (run.status !== 0) return problems.push(`--png exit status ${run.status}: ${run.stderr}`);
  const png = join(dir, 'receipt-0001.png');
  const zbar = spawnSync('zbarimg', ['--quiet', png], { encoding: 'utf8' });
  if (zbar.error) return problems.push(`could not run zbarimg: ${zbar.error.message}`);
  const codes = zbar.stdout.split('\n').filter(Boolean).sort();
  const want = [...lib.picture.codes].sort();
  if (JSON.stringify(codes) !== JSON.stringify(want)) {
    problems.push(`zbar read ${JSON.stringify(codes)} from ${png} (want ${JSON.stringify(want)})`);
  }
  const widths = symbolWidths(PNG.sync.read(readFileSync(png)));
  const off = lib.picture.widths.some((w, i) => !(Math.abs((widths[i] ?? 0) - w) <= w * 0.02));
  if (widths.length !== lib.picture.widths.length || off) {
    problems.push(`symbol widths ${JSON.stringify(widths)} in ${png} ` +
                  `(the library lays out ${JSON.stringify(lib.picture.widths)})`);
  }
}

let passed = 0, failed = 0;
for (const lib of libraries) {
  const slug = lib.name.replace(/^@/, '').replace(/[^A-Za-z0-9]+/g, '-');
  const bin = join(outDir, `${slug}.bin`);
  let bytes;
  try {
    bytes = Buffer.from(await lib.build());
  } catch (error) {
    console.log(`FAIL ${lib.name}: the library could not build its receipt: ${error.stack}`);
    failed += lib.runs.length;
    continue;
  }
  writeFileSync(bin, bytes);
  for (const args of lib.runs) {
    const name = `${lib.name} ${args.join(' ') || '(defaults)'}`;
    const problems = [];
    const { events, raw } = eventsOf(bin, args, problems);
    writeFileSync(join(outDir, `${slug}${args.join('')}.events`), raw);
    if (!problems.length) check(lib, events, problems);
    if (!problems.length && lib.picture) checkPicture(lib, bin, args, slug, problems);
    if (problems.length) {
      ++failed;
      console.log(`FAIL ${name}\n  ${problems.join('\n  ')}`);
      console.log(`  bytes: ${bin}\n  events:\n${raw.replace(/^/gm, '    ')}`);
    } else {
      ++passed;
      console.log(`ok   ${name}`);
    }
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
