export * from "./account";
export { calculateLiquidationPrice } from "./brackets";
export { paperDatabaseOf, type DatabaseLike } from "./database";
