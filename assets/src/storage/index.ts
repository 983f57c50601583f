// The page's local stores: web storage behind its protection, and the QuorvelDB database.
export * from "./protection";
export * from "./db";
export * from "./settings";
export * from "./identity";
export * from "./keys";
