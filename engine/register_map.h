// The card's 64-byte register window as the driver uses it.
#pragma once

#include <cstdint>

constexpr uint32_t kWindowSize = 64;

// Offsets.
constexpr uint32_t BUF_A = 0x00;  // length byte; data 0x01-0x0F (second page 0x00-0x0F)
constexpr uint32_t BUF_B = 0x10;  // length byte; data 0x11-0x1F (second page 0x10-0x1F)
constexpr uint32_t BUF_CTRL = 0x20;
constexpr uint32_t INT_STATUS = 0x21;
constexpr uint32_t LINE_CTRL = 0x22;
constexpr uint32_t INIT_CFG = 0x24;
constexpr uint32_t LED3_CTRL = 0x25;
constexpr uint32_t AUX_CTRL = 0x30;

// BUF_CTRL commands.
constexpr uint8_t BUF_CTRL_SEND_A = 1;
constexpr uint8_t BUF_CTRL_SEND_B = 2;
constexpr uint8_t BUF_CTRL_FIRST_PAGE = 0;
constexpr uint8_t BUF_CTRL_SECOND_PAGE = 16;
constexpr uint8_t BUF_CTRL_RELEASE_A = 4;
constexpr uint8_t BUF_CTRL_RELEASE_B = 8;
constexpr uint8_t BUF_CTRL_RELEASE_BOTH = 12;

// INT_STATUS bits.
constexpr uint8_t INT_SEND_A_EMPTY = 0x01;
constexpr uint8_t INT_SEND_B_EMPTY = 0x02;
constexpr uint8_t INT_RECEIVE_A_FULL = 0x04;
constexpr uint8_t INT_RECEIVE_B_FULL = 0x08;
constexpr uint8_t INT_OVERRUN = 0x10;

// LINE_CTRL bits.
constexpr uint8_t LINE_RATE_MASK = 0x03;
constexpr uint8_t LINE_RTS_OFF = 0x04;
constexpr uint8_t LINE_RATE_LATCH = 0x10;
constexpr uint8_t LINE_INTERRUPT_ENABLE = 0x40;
constexpr uint8_t LINE_CLOSED = 0x90;

// AUX_CTRL bits.
constexpr uint8_t AUX_CTS_FLOW_OFF = 0x01;
constexpr uint8_t AUX_RTS_STOP_LEVEL = 0x02;
constexpr uint8_t AUX_LED_ONE = 0x08;
constexpr uint8_t AUX_LED_TWO = 0x10;
constexpr uint8_t AUX_LED_ONE_COMPANION = 0x20;
constexpr uint8_t AUX_LED_TWO_COMPANION = 0x40;
constexpr uint8_t AUX_CARD_RESET = 0x80;
constexpr uint8_t AUX_CARD_TYPE_MASK = 0x0F;

// Card types (AUX_CTRL low nibble).
constexpr uint32_t kEricssonCard = 2;
constexpr uint32_t kTervaloCard = 3;
