<?php echo "Hello from zorvo";
