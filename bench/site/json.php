<?php
$items = [];
for ($i = 0; $i < 100; $i++) {
  $items[] = ["id" => $i, "name" => "item " . $i, "price" => $i * 1.5, "tags" => ["a", "b"], "active" => $i % 2 == 0];
}
header("Content-Type: application/json");
echo json_encode($items);
