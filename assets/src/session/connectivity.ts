// Whether the page can reach the exchange: inside the program its own connection test
// answers; in a plain browser the online flag decides.
import { bridgePresent, invoke } from "../bridge";

export async function testConnection(win: Window): Promise<boolean> {
  if (bridgePresent(win)) {
    try {
      return (await invoke<boolean>("test_binance_connection", {}, win)) === true;
    } catch {
      return false;
    }
  }
  return win.navigator.onLine;
}
