#pragma once
namespace zelph { struct Router; }
