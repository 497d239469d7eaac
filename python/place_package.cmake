# Places the files FILES (a list) as the folder FOLDER, whole: they are copied into a folder
# beside it, which then takes FOLDER's place, so that FOLDER is either absent or complete.
#   cmake -DFOLDER=DIR -DFILES=a;b;c -P place_package.cmake
set(staging ${FOLDER}.placing)
file(REMOVE_RECURSE ${staging})
file(MAKE_DIRECTORY ${staging})
foreach(file IN LISTS FILES)
  cmake_path(GET file FILENAME name)
  file(COPY_FILE ${file} ${staging}/${name})
  # Newer than what it was made from, so that the build counts it as up to date.
  file(TOUCH_NOCREATE ${staging}/${name})
endforeach()
file(REMOVE_RECURSE ${FOLDER})
file(RENAME ${staging} ${FOLDER})
