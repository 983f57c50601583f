#pragma once
// The trading commands of market data, streams and the trade export:
//   tickers      get_all_binance_tickers, get_all_futures_tickers, get_binance_ticker,
//                get_binance_futures_ticker, get_futures_ticker (a cached ticker at most
//                2 s old)
//   candles      get_binance_klines
//   symbols      get_exchange_symbols (the market's exchange information, TRADING only)
//   streams      connect_binance_websocket, disconnect_binance_websocket (the market stream),
//                connect_account_websocket, stop_account_websocket (the account stream of
//                the shared client: one at a time, each with its own listen-key keep-alive)
//   listen keys  create_binance_listen_key, keepalive_binance_listen_key,
//                close_binance_listen_key (by hand, futures form)
//   export       export_trades_to_xlsx (trade_export.hpp)
// Thin: each reads its arguments, takes the frame's steps it needs (trading_frame.hpp) and
// calls binance/.

namespace quorvel::desktop {

void register_trading_market_commands();

}  // namespace quorvel::desktop
