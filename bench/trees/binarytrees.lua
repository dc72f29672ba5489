-- binarytrees.lua: the same program as binarytrees.vel, for lua5.4 and
-- LuaJIT (a node is a table of its two subtrees, a leaf an empty table).
local function bottomup(depth)
  if depth <= 0 then return {} end
  depth = depth - 1
  return { bottomup(depth), bottomup(depth) }
end

local function check(t)
  if t[1] == nil then return 1 end
  return 1 + check(t[1]) + check(t[2])
end

local N = tonumber(arg and arg[1]) or 10
local mindepth = 4
local maxdepth = math.max(mindepth + 2, N)
local stretch = maxdepth + 1
io.write(string.format("stretch tree of depth %d\t check: %d\n", stretch, check(bottomup(stretch))))
local long = bottomup(maxdepth)
for d = mindepth, maxdepth, 2 do
  local iters = math.floor(2 ^ (maxdepth - d + mindepth))
  local sum = 0
  for _ = 1, iters do sum = sum + check(bottomup(d)) end
  io.write(string.format("%d\t trees of depth %d\t check: %d\n", iters, d, sum))
end
io.write(string.format("long lived tree of depth %d\t check: %d\n", maxdepth, check(long)))
