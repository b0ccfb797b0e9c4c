// Configuration calls whose failures reach the pages as errors with Chinese messages. The
// replies pass through unchanged; the pages read the envelope's code themselves.

import { toError } from './utils/errorMessage.js';

async function call(run) {
  try {
    return await run();
  } catch (err) {
    throw toError(err, '请求失败');
  }
}

export const apiGetAllConfigs = () => call(() => window.hostAPI.configGetAllConfigs());
export const apiBindMachineCode = (deviceName) =>
  call(() => window.hostAPI.configBindMachineCode(deviceName));
export const apiGetMachineCodeDetail = () => call(() => window.hostAPI.configGetMachineCodeDetail());
export const apiUpdateDeviceName = (newName) =>
  call(() => window.hostAPI.configUpdateDeviceName(newName));
