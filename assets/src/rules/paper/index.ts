export * from "./account";
export { calculateLiquidationPrice } from "./brackets";
export type { Bracket, LiquidationInput, LiquidationPosition } from "./brackets";
export { paperDatabaseOf, type DatabaseLike } from "./database";
