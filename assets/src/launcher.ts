import "./launcher.css";
import { probeElements, runBridgeProbe } from "./bridge-probe";

const elements = probeElements(document);
if (elements) void runBridgeProbe(document, elements);
