// The typed road to the program: the host object and the calls over it.
export * from "./host";
export * from "./commands";
export * from "./answers";
export * from "./call";
export * from "./events";
export * from "./messages";
export * from "./heartbeat";
export * from "./cloud-routes";
export * from "./request-wrapper";
export * from "./core-proxy";
export * from "./lifecycle";
export * from "./core-routes";
export * from "./public-data";
export * from "./page-setup";
