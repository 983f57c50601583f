// The reader as the in-app browser's start script (one classic script, no imports left).
import { startReader } from "./reader";

startReader(window);
