/*
 * Declares learn_from, whose parameter also introduces Router as a global class.
 */
#pragma once
void learn_from(class Router& router);
