// Editor typings of what udp-driver gives its scripts (parse, command and
// timer scripts). Reference it from a script to get completion and checks:
//
//   /// <reference path="/usr/share/udp-driver/udp-driver-scripts.d.ts" />
//
// or list it in a jsconfig.json / tsconfig.json next to the scripts
// ("checkJs": true). docs/SCRIPTS.md explains every member.
//
// The driver runs plain JavaScript (ES2020 and later): these declarations
// only describe it for an editor and are never loaded by the driver.

// ---------------------------------------------------------------------------
// What a handler receives and returns

/** The `client` of a parse script: the sender of one datagram. */
interface ParseClient {
  /** The sender as "ip:port" ("[ip]:port" for IPv6). */
  readonly remoteAddr: string;
  /** The sender's IP address. */
  readonly ip: string;
  /** The sender's UDP port (capital P: `client.port` does not exist). */
  readonly Port: number;
  /**
   * Answers the sender with one datagram from the driver's listening port.
   * Never throws: returns undefined when sent, or an Error to look at.
   */
  send(data: Buffer): Error | undefined;
  /** A named context store, created empty on first use; kept across driver restarts. */
  getContext(id?: unknown): ScriptContext;
  /** Forgets a named context (and the global `__<id>__` of this instance, if any). */
  removeContext(id: unknown): void;
  /** The ids of all named contexts. */
  getContextIds(): string[];
  /** A device context store, created empty on first use; dropped at every driver start. */
  getDeviceContext(key: unknown): ScriptContext;
  /** Forgets a device context (and the global `__device_<key>__` of this instance, if any). */
  removeDeviceContext(key: unknown): void;
  /** The keys of all device contexts. */
  getDeviceContextIds(): string[];
}

/** A key/value store of the context store. Keys are converted to strings; none of the members throws. */
interface ScriptContext {
  /** Stores `value` under `key` (undefined and null included); an undefined, null or NaN key changes nothing. */
  put(key: unknown, value: unknown): void;
  containsKey(key: unknown): boolean;
  /** The stored value, or undefined. Objects stored by another parse engine arrive as copies. */
  get(key: unknown): any;
  remove(key: unknown): void;
  /** get() and remove() in one step. */
  getAndRemove(key: unknown): any;
  clear(): void;
}

/** Values of one record: tag id -> value. Numbers and booleans are published as numbers (true: 1). */
interface ParseValues {
  [tagId: string]: number | string | boolean | null | number[] | ParseValues;
}

/** One record of a parse script's result (keys are matched in any letter case). */
interface ParseRecord {
  /** The device's custom id (its id when no custom id is configured). */
  id: string;
  /** The table id; needed only when the custom id exists in several tables. */
  table?: string;
  /** Milliseconds since 1970-01-01 UTC, a whole number; 0 or absent: the time of publishing. */
  time?: number;
  /** Tag id -> value; ids that name no tag of the device are ignored. */
  values: ParseValues;
}

/** The `client` of a command script. */
interface CommandClient {
  /** Sends one more datagram to any host and port; throws on failure. */
  send(host: string, port: number, data: Buffer): void;
}

/** One operation of a command, as the command script receives it. */
interface CommandOp {
  index: number | null;
  offset: number;
  area: string;
  dataType: string;
  single: boolean;
  param: string;
  /** The value the platform sent as `value` (the script sees it as `Value`). */
  Value: any;
  Length: number;
  ValueBytes: string | null;
}

/** The command record handed to a command script. */
interface DeviceCommand {
  id: string;
  name: string;
  ops: CommandOp[] | null;
  params: { [name: string]: any } | null;
}

/** The `client` of a timer script. */
interface TimerClient {
  /** Sends one datagram to the timer's device (from its local address, if configured); throws on failure. */
  send(data: Buffer): void;
}

/** The `device` of a timer script. */
interface TimerDevice {
  readonly tableId: string;
  /** The device's id (not its custom id). */
  readonly id: string;
  readonly host: string;
  readonly port: number;
}

// ---------------------------------------------------------------------------
// Globals of every script

/** CRC checksums over the bytes of a Buffer. A wrong argument stops the whole run: try/catch does not see it. */
interface CrcFunctions {
  /** 16-bit CRC with a table of `poly`: register starts at 0xFFFF, no final XOR. */
  checksum16(data: Buffer, poly: number): number;
  /** Reflected CRC-32 (`poly` in reversed bit order: 0xEDB88320 for CRC-32/ISO-HDLC). */
  checksum32(data: Buffer, poly: number): number;
  /** Reflected CRC-64 (0xC96C5795D7870F42 for CRC-64/XZ); results above 2^53 lose their low bits. */
  checksum64(data: Buffer, poly: number): number;
  /** CRC-16/MODBUS (check value over "123456789": 0x4B37). */
  checksumModbus(data: Buffer): number;
}
declare const crc: CrcFunctions;

/** Writes to the driver's log (member names with a capital first letter). */
interface ScriptLogger {
  Debug(...args: unknown[]): void;
  Info(...args: unknown[]): void;
  Warn(...args: unknown[]): void;
  Error(...args: unknown[]): void;
}
declare const logger: ScriptLogger;

interface ApiLib {
  /** Blocks this script for `ms` milliseconds (a stop or the run's time limit ends it early). */
  SleepMill(ms: number): void;
}
declare const apilib: ApiLib;

/** Lines to the driver's standard output (log, info, debug) or standard error (warn, error). */
interface ScriptConsole {
  log(...args: unknown[]): void;
  info(...args: unknown[]): void;
  debug(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}
declare const console: ScriptConsole;

/** CommonJS modules from script.moduleRoot, and the built-in "console" and "util". */
declare function require(name: string): any;

/** An empty object of this engine instance, for the script's own use. */
declare const _state: { [key: string]: any };

/** Random bytes for the libraries that need them. */
declare const crypto: { getRandomValues<T extends ArrayBufferView>(array: T): T };

type BufferEncoding = 'ascii' | 'utf8' | 'utf-8' | 'utf16le' | 'ucs2' | 'ucs-2' | 'base64' | 'base64url' | 'latin1' | 'binary' | 'hex';

/** Node's Buffer class (the "buffer" package 6.0.3). */
interface BufferConstructor {
  readonly prototype: Buffer;
  from(data: ArrayLike<number> | ArrayBuffer | Buffer): Buffer;
  from(text: string, encoding?: BufferEncoding): Buffer;
  from(buffer: ArrayBuffer, byteOffset?: number, length?: number): Buffer;
  alloc(size: number, fill?: number | string | Buffer, encoding?: BufferEncoding): Buffer;
  allocUnsafe(size: number): Buffer;
  isBuffer(value: unknown): value is Buffer;
  isEncoding(encoding: string): boolean;
  byteLength(text: string | ArrayBufferView | ArrayBuffer, encoding?: BufferEncoding): number;
  concat(list: ReadonlyArray<Uint8Array>, totalLength?: number): Buffer;
  compare(a: Uint8Array, b: Uint8Array): number;
}
declare const Buffer: BufferConstructor;

/** A Buffer: bytes with Node's read, write and text methods. */
interface Buffer extends Uint8Array {
  /** The view's first byte in `buffer` (the engine reads it to take a Buffer's bytes). */
  readonly offset: number;
  toString(encoding?: BufferEncoding, start?: number, end?: number): string;
  toJSON(): { type: 'Buffer'; data: number[] };
  equals(other: Uint8Array): boolean;
  compare(target: Uint8Array, targetStart?: number, targetEnd?: number, sourceStart?: number, sourceEnd?: number): number;
  copy(target: Uint8Array, targetStart?: number, sourceStart?: number, sourceEnd?: number): number;
  slice(start?: number, end?: number): Buffer;
  subarray(start?: number, end?: number): Buffer;
  write(text: string, offset?: number, length?: number, encoding?: BufferEncoding): number;
  fill(value: string | number | Uint8Array, offset?: number, end?: number, encoding?: BufferEncoding): this;
  indexOf(value: string | number | Uint8Array, byteOffset?: number, encoding?: BufferEncoding): number;
  lastIndexOf(value: string | number | Uint8Array, byteOffset?: number, encoding?: BufferEncoding): number;
  includes(value: string | number | Uint8Array, byteOffset?: number, encoding?: BufferEncoding): boolean;
  swap16(): Buffer;
  swap32(): Buffer;
  swap64(): Buffer;

  readUInt8(offset?: number): number;
  readUInt16LE(offset?: number): number;
  readUInt16BE(offset?: number): number;
  readUInt32LE(offset?: number): number;
  readUInt32BE(offset?: number): number;
  readUIntLE(offset: number, byteLength: number): number;
  readUIntBE(offset: number, byteLength: number): number;
  readInt8(offset?: number): number;
  readInt16LE(offset?: number): number;
  readInt16BE(offset?: number): number;
  readInt32LE(offset?: number): number;
  readInt32BE(offset?: number): number;
  readIntLE(offset: number, byteLength: number): number;
  readIntBE(offset: number, byteLength: number): number;
  readFloatLE(offset?: number): number;
  readFloatBE(offset?: number): number;
  readDoubleLE(offset?: number): number;
  readDoubleBE(offset?: number): number;
  readBigUInt64LE(offset?: number): bigint;
  readBigUInt64BE(offset?: number): bigint;
  readBigInt64LE(offset?: number): bigint;
  readBigInt64BE(offset?: number): bigint;

  writeUInt8(value: number, offset?: number): number;
  writeUInt16LE(value: number, offset?: number): number;
  writeUInt16BE(value: number, offset?: number): number;
  writeUInt32LE(value: number, offset?: number): number;
  writeUInt32BE(value: number, offset?: number): number;
  writeUIntLE(value: number, offset: number, byteLength: number): number;
  writeUIntBE(value: number, offset: number, byteLength: number): number;
  writeInt8(value: number, offset?: number): number;
  writeInt16LE(value: number, offset?: number): number;
  writeInt16BE(value: number, offset?: number): number;
  writeInt32LE(value: number, offset?: number): number;
  writeInt32BE(value: number, offset?: number): number;
  writeIntLE(value: number, offset: number, byteLength: number): number;
  writeIntBE(value: number, offset: number, byteLength: number): number;
  writeFloatLE(value: number, offset?: number): number;
  writeFloatBE(value: number, offset?: number): number;
  writeDoubleLE(value: number, offset?: number): number;
  writeDoubleBE(value: number, offset?: number): number;
  writeBigUInt64LE(value: bigint, offset?: number): number;
  writeBigUInt64BE(value: bigint, offset?: number): number;
  writeBigInt64LE(value: bigint, offset?: number): number;
  writeBigInt64BE(value: bigint, offset?: number): number;
}

/** Binary-coded decimal (this project's own small library). */
interface BcdCodec {
  /** `length` bytes of two digits each, most significant first (default: as many as the digits need). */
  encode(value: number | bigint, length?: number): Buffer;
  /** The number the digits spell; throws RangeError on a nibble above 9. */
  decode(data: Uint8Array): number;
}
declare const bcd: BcdCodec;

/** lodash 4.17.21: the common functions are typed, every other one is there too. */
interface LodashStatic {
  [name: string]: any;
  get(object: any, path: string | Array<string | number>, defaultValue?: any): any;
  set<T extends object>(object: T, path: string | Array<string | number>, value: any): T;
  has(object: any, path: string | Array<string | number>): boolean;
  isEmpty(value: any): boolean;
  isNil(value: any): value is null | undefined;
  isNumber(value: any): value is number;
  isString(value: any): value is string;
  cloneDeep<T>(value: T): T;
  chunk<T>(array: ArrayLike<T>, size?: number): T[][];
  sum(array: ArrayLike<number>): number;
  round(n: number, precision?: number): number;
  padStart(text: string, length?: number, chars?: string): string;
  keyBy(collection: any, iteratee?: any): { [key: string]: any };
  mapValues(object: any, iteratee?: any): any;
}
declare const lodash: LodashStatic;
declare const _: LodashStatic;

/** moment 2.29.4 (typed in part). */
interface Moment {
  [name: string]: any;
  format(format?: string): string;
  valueOf(): number;
  unix(): number;
  toDate(): Date;
  add(amount: number, unit: string): Moment;
  subtract(amount: number, unit: string): Moment;
  isValid(): boolean;
}
interface MomentStatic {
  [name: string]: any;
  (input?: any, format?: string | string[], strict?: boolean): Moment;
  unix(seconds: number): Moment;
  utc(input?: any, format?: string | string[]): Moment;
}
declare const moment: MomentStatic;

/** crypto-js 4.2.0 (typed in part). */
interface CryptoJsStatic {
  [name: string]: any;
  MD5(message: any): any;
  SHA1(message: any): any;
  SHA256(message: any): any;
  HmacSHA256(message: any, key: any): any;
  AES: { encrypt(message: any, key: any, cfg?: any): any; decrypt(cipher: any, key: any, cfg?: any): any };
  enc: { Hex: any; Base64: any; Utf8: any; Latin1: any };
}
declare const cryptoJs: CryptoJsStatic;
declare const CryptoJS: CryptoJsStatic;

/** xml-js 1.6.11. */
interface XmlJs {
  xml2js(xml: string, options?: any): any;
  xml2json(xml: string, options?: any): string;
  js2xml(value: any, options?: any): string;
  json2xml(json: string, options?: any): string;
}
declare const xmlJs: XmlJs;

/** @formulajs/formulajs 4.6.1: spreadsheet functions by name (SUM, AVERAGE, ROUND, ...). */
interface FormulaJs {
  [name: string]: (...args: any[]) => any;
}
declare const formulajs: FormulaJs;
declare const formulajsformulajs: FormulaJs;

/** iconv-lite 0.6.3: text in other character sets (gbk, gb2312, big5, ...). */
interface IconvLite {
  decode(data: Uint8Array, encoding: string): string;
  encode(text: string, encoding: string): Buffer;
  encodingExists(encoding: string): boolean;
}
declare const iconv: IconvLite;
declare const iconvLite: IconvLite;
