/*
 * Defines an empty Router class and includes no other header.
 */
#pragma once
class Router {};
