#include "app/task/queue.hpp"

#include <gtest/gtest.h>

namespace {

using task::ImageQueue;

std::vector<ImageQueue::Image> makeImages(int n) {
  std::vector<ImageQueue::Image> v;
  for (int i = 0; i < n; ++i) v.push_back(task::NewTaskImage("/q/" + std::to_string(i) + ".png", 1));
  return v;
}

std::vector<ImageQueue::Image> drain(ImageQueue& q) {
  std::vector<ImageQueue::Image> out;
  while (auto img = q.Pop()) out.push_back(img);
  return out;
}

TEST(ImageQueue, FirstInFirstOutWithoutDuplicates) {
  auto img = makeImages(4);
  ImageQueue q;
  EXPECT_EQ(q.Pop(), nullptr);  // empty: returns at once

  q.Append(img[0]);
  q.Append(img[1]);
  q.Append(img[2]);
  q.Append(img[0]);  // already waiting: keeps its place
  EXPECT_EQ(q.Length(), 3u);
  EXPECT_EQ(q.IndexOf(img[0]), 0);
  EXPECT_EQ(q.IndexOf(img[2]), 2);
  EXPECT_EQ(q.IndexOf(img[3]), -1);

  q.Remove(img[1]);  // from the middle: the others keep their order
  q.Remove(img[3]);  // not waiting: no change
  q.Append(img[3]);
  EXPECT_EQ(drain(q), (std::vector<ImageQueue::Image>{img[0], img[2], img[3]}));

  // A popped image can come back and waits at the end; a removed one counts from its new entry.
  q.Append(img[0]);
  q.Append(img[1]);
  q.Append(img[2]);
  q.Remove(img[0]);
  q.Append(img[0]);
  EXPECT_EQ(drain(q), (std::vector<ImageQueue::Image>{img[1], img[2], img[0]}));
  EXPECT_EQ(q.Length(), 0u);
}

TEST(ImageQueue, IdentityNotPathDecidesDuplicates) {
  auto a = task::NewTaskImage("/same.png", 1);
  auto b = task::NewTaskImage("/same.png", 1);
  ImageQueue q;
  q.Append(a);
  q.Append(b);
  EXPECT_EQ(q.Length(), 2u);
}

}  // namespace
