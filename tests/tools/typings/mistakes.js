// Mistakes the typings must catch (this file is expected to fail the check).

/**
 * @param {ParseClient} client
 * @param {Buffer} data
 * @returns {ParseRecord[]}
 */
function handler(client, data) {
  const sum = crc.checksumModBus(data);
  client.sendd(Buffer.from([sum & 0xff]));
  logger.info('port', client.port);
  return [{ id: 1001, values: { t: data.readInt16BE(0) } }];
}
