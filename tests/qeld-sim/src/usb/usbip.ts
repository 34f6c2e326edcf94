// The importing side of USB/IP, as the daemon's computer speaks it to Qel's exporter through the
// tunnel: one request per Binary frame out, one exporter reply per Binary frame back.

const VERSION = 0x0111;
const OP_REQ_DEVLIST = 0x8005;
const OP_REQ_IMPORT = 0x8003;
const CMD_SUBMIT = 1;
const DEVID = 0x00010002;
const IN = 1;
const OUT = 0;

export function devlist_request(): Buffer {
  const b = Buffer.alloc(8);
  b.writeUInt16BE(VERSION, 0);
  b.writeUInt16BE(OP_REQ_DEVLIST, 2);
  return b;
}

export function import_request(busId: string): Buffer {
  const b = Buffer.alloc(40);
  b.writeUInt16BE(VERSION, 0);
  b.writeUInt16BE(OP_REQ_IMPORT, 2);
  b.write(busId.slice(0, 31), 8, "utf8");
  return b;
}

/** CMD_SUBMIT: `out` data follows the header for an OUT transfer; IN transfers ask `length` bytes. */
export function submit(seqnum: number, direction: number, ep: number, length: number, out?: Buffer, setup?: number[]): Buffer {
  const b = Buffer.alloc(48 + (out?.length ?? 0));
  b.writeUInt32BE(CMD_SUBMIT, 0);
  b.writeUInt32BE(seqnum, 4);
  b.writeUInt32BE(DEVID, 8);
  b.writeUInt32BE(direction, 12);
  b.writeUInt32BE(ep, 16);
  b.writeUInt32BE(length, 24);
  if (setup) Buffer.from(setup).copy(b, 40);
  out?.copy(b, 48);
  return b;
}

export interface RetSubmit {
  seqnum: number;
  status: number;
  actualLength: number;
  data: Buffer;
}

export function parse_ret(m: Buffer): RetSubmit | null {
  if (m.length < 48) return null;
  return { seqnum: m.readUInt32BE(4), status: m.readInt32BE(20), actualLength: m.readUInt32BE(24), data: m.subarray(48) };
}

/** Bytes that differ from one position to the next, so a shifted or truncated echo shows. */
export function pattern(length: number, seed: number): Buffer {
  const b = Buffer.alloc(length);
  for (let i = 0; i < length; i++) b[i] = (seed + i * 7) & 0xff;
  return b;
}

export interface ImportedDevice {
  busId: string;
  vendorId: number;
  productId: number;
}

export interface LoopbackReport {
  ok: boolean;
  /** What went wrong, when not ok. */
  error?: string;
  device?: ImportedDevice;
  /** The device descriptor's idVendor and idProduct, read over endpoint 0. */
  descriptor?: { vendorId: number; productId: number };
  /** The lengths echoed by the bulk loopback, each verified byte for byte. */
  echoed: number[];
}

/** The next Binary frame from the exporter, or null when none came in time or the tunnel ended. */
export type NextFrame = () => Promise<Buffer | null>;

/**
 * Imports `busId`, reads its device descriptor and echoes each length through the bulk loopback
 * endpoint 1; stops at the first fault and says which.
 */
export async function import_and_loopback(
  send: (frame: Buffer) => void,
  next: NextFrame,
  busId: string,
  lengths: number[],
): Promise<LoopbackReport> {
  const report: LoopbackReport = { ok: false, echoed: [] };
  const fail = (error: string) => ({ ...report, error });

  send(devlist_request());
  const devlist = await next();
  if (!devlist || devlist.length < 12 || devlist.readUInt16BE(2) !== 0x0005) return fail("no device list answer");

  const request = import_request(busId);
  // Split over two frames: the exporter reads the tunnel as one byte stream.
  send(request.subarray(0, 11));
  send(request.subarray(11));
  const reply = await next();
  if (!reply || reply.length !== 320 || reply.readUInt32BE(4) !== 0) return fail("the import was refused");
  const record = reply.subarray(8);
  report.device = {
    busId: record.subarray(256, 288).toString("utf8").replace(/\0.*$/s, ""),
    vendorId: record.readUInt16BE(300),
    productId: record.readUInt16BE(302),
  };

  let seqnum = 1;
  send(submit(seqnum, IN, 0, 64, undefined, [0x80, 6, 0, 1, 0, 0, 18, 0]));
  const descriptor = parse_ret((await next()) ?? Buffer.alloc(0));
  if (!descriptor || descriptor.seqnum !== seqnum || descriptor.status !== 0 || descriptor.data.length !== 18) {
    return fail("no device descriptor");
  }
  report.descriptor = { vendorId: descriptor.data.readUInt16LE(8), productId: descriptor.data.readUInt16LE(10) };

  for (const length of lengths) {
    const payload = pattern(length, length & 0xff);
    send(submit(++seqnum, OUT, 1, length, payload));
    const written = parse_ret((await next()) ?? Buffer.alloc(0));
    if (!written || written.status !== 0 || written.actualLength !== length) return fail(`bulk write of ${length} bytes failed`);
    send(submit(++seqnum, IN, 1, length));
    const read = parse_ret((await next()) ?? Buffer.alloc(0));
    if (!read || read.seqnum !== seqnum || read.status !== 0 || !read.data.equals(payload)) {
      return fail(`bulk read of ${length} bytes did not match`);
    }
    report.echoed.push(length);
  }
  return { ...report, ok: true };
}
