import { installEarlyScripts } from "./early";

installEarlyScripts(window);
